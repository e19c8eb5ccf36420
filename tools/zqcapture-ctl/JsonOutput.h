// JSON output: documents keep their keys in the order the command adds them,
// so the output is stable; device text that is not UTF-8 is replaced.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

namespace zqctl {

using Json = nlohmann::ordered_json;

void WriteJson(std::ostream& out, const Json& document, bool pretty = true);

}  // namespace zqctl
