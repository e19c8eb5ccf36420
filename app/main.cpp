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

void OnSignal(int signal) {
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = write(gSignalSocket[0], &byte, 1);
}

// Signals reach the GUI thread through a socket: SIGINT and SIGTERM close the
// window, so the teardown runs as on a close from the window manager;
// SIGUSR1 writes the status line and the frame counts.
void HandleSignals(zq::app::ViewController& controller) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalSocket) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalSocket[1], QSocketNotifier::Read, &controller);
    QObject::connect(notifier, &QSocketNotifier::activated, &controller, [&controller] {
        char byte = 0;
        if (read(gSignalSocket[1], &byte, 1) != 1) return;
        if (byte == SIGUSR1) {
            controller.printStatus();
        } else {
            controller.close();
        }
    });
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaction(signal, &action, nullptr);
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
    HandleSignals(controller);
    controller.viewDidLoad();
    controller.show();
    delegate.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    delegate.applicationWillTerminate();
    return status;
}
