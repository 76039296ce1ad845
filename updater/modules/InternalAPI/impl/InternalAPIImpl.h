// The module behind InternalAPI: owns the peer server, its thread and the
// bridge of the server layer's log.
//
// Threads: the module hooks and ReloadSettings run on the caller's thread
// (the main thread, or the settings route's worker), never overlapping; the
// server thread builds and runs the server; the server's workers run the
// route handlers, which use only brain_ (fixed while the server runs).
//
// Lock order: listenMutex_ nests under the server thread's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "http/ServerThread.h"
#include "modules/InternalAPI/InternalAPI.h"
#include "utils/Mutex.h"

namespace Korvane::Bax {
class ModuleDispatcher;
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
    // Caller's thread. Marks the server running, starts the server thread
    // and waits until it listens. When it cannot, stops it again and throws
    // std::runtime_error "cannot listen on <host>:<port>: <why>".
    void Run();
    // Caller's thread. Stops the server, whatever point its thread has
    // reached, and waits for the thread; no-op when not running.
    void Shutdown();
    // On the server thread: the address, limits, log bridge and routes.
    void ConfigureServer(Korvane::Bax::Http::Server& server) EXCLUDES(listenMutex_);
    // Registers the three routes on `server`.
    void LoadUpdaterAgentApi(Korvane::Bax::Http::Server& server);

    std::string listenHost_ GUARDED_BY(listenMutex_);
    std::uint16_t listenPort_ GUARDED_BY(listenMutex_) = 0;
    // True from Run until Shutdown has finished, also after a failed start.
    // Touched by the caller's thread only.
    bool running_ = false;
    // Installed in the server layer at each start; the layer shares it, so
    // it outlives this module if the layer still holds it.
    std::shared_ptr<CrowLogHandler> logBridge_ GUARDED_BY(listenMutex_);
    // Guards the listen address and the log bridge.
    Korvane::Mutex listenMutex_;
    Korvane::Bax::Http::ServerThread server_;
    Korvane::Bax::InterfacePtr<UpdaterBrain> brain_;
    Korvane::Bax::InterfacePtr<Configurator> configuration_;
};

}  // namespace Korvane::Updater
