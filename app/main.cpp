// zqcapture-preview: the capture channels' live video and audio in a window.
#include <QApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppOptions.h"
#include "ViewController.h"
#include "ZQCapture.h"

namespace {

int gSignalSocket[2] = {-1, -1};

void OnTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(gSignalSocket[0], &byte, 1);
}

// SIGINT and SIGTERM close the window, so the teardown runs as on a close
// from the window manager.
void CloseOnTerminationSignals(QWidget& window) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalSocket) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalSocket[1], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = read(gSignalSocket[1], &byte, 1);
        window.close();
    });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int PrintVersion() {
    uint8_t major = 0, minor = 0;
    uint16_t build = 0;
    ZQGetVersion(&major, &minor, &build);
    std::printf("zqcapture-preview (capture library %u.%u.%u)\n", unsigned(major), unsigned(minor), unsigned(build));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zq::app;
    const std::vector<std::string> arguments(argv, argv + argc);
    const OwnOptions own = ParseOwnOptions(arguments);
    if (own.help) {
        std::fputs(UsageText(argc > 0 ? argv[0] : "zqcapture-preview").c_str(), stdout);
        return 0;
    }
    if (own.version) return PrintVersion();

    // A zero frame duration is no frame rate: refuse it before anything starts.
    const CaptureOptions capture = ParseCaptureOptions(arguments);
    if (capture.frameDuration && *capture.frameDuration == 0) {
        std::printf("ERROR: frame duration must be positive (-f=N, N in 100 ns units, e.g. -f=166667)\n");
        return 2;
    }
    if (own.platform && ZQSelectPlatform(own.platform->c_str()) != ZQ_RESULT_OK) {
        std::printf("ERROR: unknown simulated hardware \"%s\" (see --help)\n", own.platform->c_str());
        return 2;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zqcapture-preview"));
    AppDelegate delegate;
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());

    ViewController::Environment environment;
    environment.arguments = arguments;
    environment.printStatusOnClose = own.printStatus;
    ViewController controller(std::move(environment));
    CloseOnTerminationSignals(controller);
    controller.viewDidLoad();
    controller.show();
    delegate.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    delegate.applicationWillTerminate();
    return status;
}
