// The module behind InternalAPI: owns the peer server, its thread and the
// bridge of the server layer's log.
//
// Threads: the module hooks and ReloadSettings run on the caller's thread
// (the main thread, or the settings route's worker), never overlapping; the
// server thread builds and runs the server; the server's workers run the
// route handlers, which use only brain_ (fixed while the server runs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "utils/Mutex.h"

namespace Korvane::Bax {
class ModuleDispatcher;
namespace Http {
class Server;
}
}  // namespace Korvane::Bax

namespace Korvane::Updater {

class Configurator;
class UpdaterBrain;
class CrowLogHandler;

class InternalAPIImpl : public Korvane::Bax::Module, public InternalAPI {
public:
    InternalAPIImpl();
    ~InternalAPIImpl() override;

    // Takes the Configurator, then the UpdaterBrain interface; always true.
    bool Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    // Stores the UpdaterAgentListen address; starts nothing.
    void Start(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    // Stops the server and waits for its thread.
    void Finish() override;
    // Releases the UpdaterBrain handle, then the Configurator handle.
    void Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;

    void ReloadSettings() override;

private:
    // Caller's thread. Marks the server running and starts the server thread.
    void Run();
    // Caller's thread. Stops the server, whatever point its thread has
    // reached, and waits for the thread; no-op when not running.
    void Shutdown();
    // Body of the server thread: builds the server and serves until stopped.
    void RunningThread();
    // Registers the three routes on `server`.
    void LoadUpdaterAgentApi(Korvane::Bax::Http::Server& server) REQUIRES(listenMutex_);

    std::string listenHost_ GUARDED_BY(listenMutex_);
    std::uint16_t listenPort_ GUARDED_BY(listenMutex_) = 0;
    // True from Run until Shutdown has finished, also after a failed start.
    // Touched by the caller's thread only.
    bool running_ = false;
    // Made by the server thread, deleted by Shutdown after the thread ended.
    std::unique_ptr<Korvane::Bax::Http::Server> application_ GUARDED_BY(listenMutex_);
    // Set by Shutdown so that a server thread that has not built its server
    // yet ends without serving.
    bool stopRequested_ GUARDED_BY(listenMutex_) = false;
    // Installed in the server layer at each start; the layer shares it, so
    // it outlives this module if the layer still holds it.
    std::shared_ptr<CrowLogHandler> logBridge_;
    std::thread serverThread_;
    // Guards the listen address, the handover of application_ and stopRequested_.
    Korvane::Mutex listenMutex_;
    Korvane::Bax::InterfacePtr<UpdaterBrain> brain_;
    Korvane::Bax::InterfacePtr<Configurator> configuration_;
};

}  // namespace Korvane::Updater
