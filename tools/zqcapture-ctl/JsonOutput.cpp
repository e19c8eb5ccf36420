/*
 * Writes a document and a newline, indented by two or compact.
 */
#include "JsonOutput.h"

namespace zqctl {

void WriteJson(std::ostream& out, const Json& document, bool pretty) {
    out << document.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace zqctl
