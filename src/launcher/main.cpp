// The process entry: hosts the backend service, waits for its health check,
// starts the capture agent and hands the main thread to the interface.

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "activation/activate.h"
#include "agent/capture_agent.h"
#include "agent/notify.h"
#include "backend/service.h"
#include "backend_link/client.h"
#include "desktop/console.h"
#include "desktop/instance_lock.h"
#include "gui/main.h"
#include "gui/tray_messages.h"
#include "launcher/commands.h"
#include "launcher/data_commands.h"

namespace {

using namespace std::chrono_literals;
using tessarin::print_line;

// Only async-signal-safe calls: one write(2), then _exit(2). Works alike while
// the interface's event loop runs; every earlier line is already flushed.
extern "C" void handle_signal(int) {
    static const char text[] = "\n[Tessarin] Shutting down...\n";
    ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof text - 1);
    (void)ignored;
    ::_exit(0);
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Ends the process without joining or destroying the daemon threads.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Serialises "take the instance lock, bind the backend port" between starts of
// the same user, so that two starts at the same moment never split the two ports.
class StartupMutex {
public:
    StartupMutex() {
        // A file someone else made (in a shared /tmp) is not ours to wait on.
        fd_ = tessarin::desktop::open_user_lock_file("tessarin-start-" + std::to_string(::geteuid()) + ".lock");
        // The other start holds it for a few milliseconds; never wait for ever.
        for (int i = 0; fd_ >= 0 && i < 300 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~StartupMutex() {
        if (fd_ >= 0) ::close(fd_);  // releases the flock
    }

private:
    int fd_ = -1;
};

void start_backend_thread(tessarin::backend::Service* service, bool opened, bool handing_over,
                          const std::string& error) {
    print_line("[Tessarin] Starting backend (threaded)...");
    // Said here rather than on the thread: a start that ends at once (another
    // user's port) would otherwise end before the line is written.
    if (!opened) {
        // The running instance holds the port: its service serves this start too.
        if (handing_over) tessarin::print_error_line("[Tessarin] Tessarin is already running: handing over to it.");
        else tessarin::print_error_line("[Tessarin] Backend error: " + error);
        return;
    }
    std::thread([service] { service->run(); }).detach();
}

// True once the service answers. A port held by a program of another user
// ends the wait at once: its line, and nothing is ever sent there.
bool wait_for_backend(std::chrono::steady_clock::duration timeout = 15s) {
    const tessarin::Client probe(tessarin::BACKEND_PORT, "localhost");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        tessarin::HealthProbe p = probe.probe_health(tessarin::HEALTH_TIMEOUT);
        if (p.ok) return true;
        if (p.refusal) {
            print_line("[Tessarin] ERROR: Backend port " + std::to_string(tessarin::BACKEND_PORT) +
                       " is not this user's: " + *p.refusal + ". Nothing was sent to it. Aborting.");
            end_process(1);
        }
        std::this_thread::sleep_for(300ms);
    }
    return false;
}

void start_tray_thread(tessarin::agent::Options options) {
    print_line("[Tessarin] Starting tray agent (threaded)...");
    // A failure the agent does not catch ends its thread alone, never the process.
    std::thread([options = std::move(options)] {
        try {
            tessarin::agent::main(options);
        } catch (const std::exception& e) {
            tessarin::print_error_line(std::string("Capture agent stopped: ") + e.what());
        } catch (...) {
            tessarin::print_error_line("Capture agent stopped: unknown failure");
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = tessarin::launcher::run_command(argc, argv)) end_process(*status);
    install_signal_handlers();
    tessarin::backend::raise_descriptor_limit();

    // Abandoned at the end with the thread that serves it.
    const std::string db_path = tessarin::backend::default_db_path();
    auto* service = new tessarin::backend::Service({db_path, "127.0.0.1", tessarin::BACKEND_PORT});
    std::string error;
    bool opened;
    std::pair<bool, std::optional<tessarin::desktop::InstanceLock>> instance;
    {
        StartupMutex mutex;
        instance = tessarin::desktop::is_already_running();
        opened = service->open(&error);
    }
    // Handed to the running instance with the focus request. Taken while no
    // other thread reads the environment; a first start leaves it to Qt.
    std::string activation_token;
    if (instance.first) activation_token = tessarin::activation::take_from_environment().token;

    start_backend_thread(service, opened, instance.first, error);
    // A database that cannot be ours will not become so by waiting.
    if (!opened && !instance.first && service->store_failed()) end_process(1);
    print_line("[Tessarin] Waiting for backend...");
    if (!wait_for_backend()) {
        print_line("[Tessarin] ERROR: Backend did not start in time. Aborting.");
        end_process(1);
    }
    print_line("[Tessarin] Backend ready.");

    // The agent reports each outcome on the desktop: a notification, or the tray
    // balloon where no notification service takes it. A start that hands over to
    // a running instance stays silent: its hot key is the running one's. The
    // tray's messages live as long as the process, the feedback as long as the
    // agent's thread. The agent's portal waits for the Qt application.
    auto* tray_messages = new tessarin::gui::TrayMessages;
    tessarin::agent::Options agent;
    agent.application_ready = std::make_shared<std::latch>(1);
    if (!instance.first) {
        agent.feedback = std::make_shared<tessarin::agent::DesktopFeedback>(
            [tray_messages](const std::string& text, std::chrono::milliseconds shown_for) {
                tray_messages->post(QString::fromStdString(text), static_cast<int>(shown_for.count()));
            });
    }
    tessarin::gui::EntryHooks hooks;
    hooks.application_ready = [ready = agent.application_ready] { ready->count_down(); };
    hooks.tray_messages = tray_messages;
    hooks.activation_token = std::move(activation_token);
    // Never waits on the desktop: notify-send has a thread of its own.
    hooks.no_tray = [](const std::string& text) {
        std::thread([text] { (void)tessarin::agent::Notifier().send({text}); }).detach();
    };

    if (opened) tessarin::launcher::start_daily_backup(db_path);
    start_tray_thread(std::move(agent));
    print_line("[Tessarin] Launching GUI...");
    try {
        tessarin::gui::main(argc, argv, std::move(instance), hooks);
    } catch (const std::exception& e) {
        print_line(std::string("[Tessarin] GUI error: ") + e.what());
    } catch (...) {
        print_line("[Tessarin] GUI error: unknown failure");
    }
    print_line("[Tessarin] Shutdown complete.");
    end_process(0);
}
