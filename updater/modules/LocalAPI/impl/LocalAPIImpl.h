// The module behind LocalAPI: runs the first settings reload, registers the
// REST address with the agent core once its server listens, and owns the local REST server, its
// thread and its authorization middleware.
//
// Threads: the module hooks run on the main thread; the server thread builds
// and runs the server; the server's workers run the route handlers, which
// use the interface handles (fixed while the server runs) and, for the
// settings route, settingsMutex_.
//
// Lock order: settingsMutex_ and the server thread's lock are never held
// together; the locks of the called modules nest under either.
#pragma once

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "http/ServerThread.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"
#include "utils/Mutex.h"

namespace Korvane::Bax {
class ModuleDispatcher;
}  // namespace Korvane::Bax

namespace Korvane::Updater {

class Configurator;
class CurlAdapterInterface;
class CurlContext;
class InternalAPI;
class UpdaterBrain;

class LocalAPIImpl : public Korvane::Bax::Module {
public:
    LocalAPIImpl();
    // Stops the server if Finish has not, then releases what is still held.
    ~LocalAPIImpl() override;

    // Takes the UpdaterBrain, Configurator, BrimelProxyInterface, InternalAPI
    // and CurlAdapterInterface handles, in this order. Always true.
    bool Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    // Reloads the settings of the brain, then of the peer server, starts the
    // server and waits until it listens, and then registers the REST address
    // with the agent core. A failed reload, a server that cannot listen
    // (std::runtime_error "cannot listen on <host>:<port>: <why>") or a failed
    // registration transfer leaves as an exception, before anything later has
    // run and with the server stopped.
    void Start(const Korvane::Bax::ModuleDispatcher& dispatcher) override;
    // Stops the server, whatever point its thread has reached, joins the
    // thread and deletes the application.
    void Finish() override;
    // Releases the five handles.
    void Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) override;

private:
    // Starts the server thread and waits until the server listens; throws
    // when it cannot (the thread is stopped first).
    void StartServer();
    // PUT of the listen address to the agent core's record of this unit,
    // once more with a renewed token after a 401. Statuses are only logged;
    // a failed transfer throws CurlException.
    void SendPortToBrimel();
    // One registration attempt on `context`; the answer's status.
    long SendLocation(CurlContext& context, bool forceToken);
    // On the server thread: the address, limits, middleware and route table.
    void ConfigureServer(Korvane::Bax::Http::Server& server);
    // Registers the route table and the authorization middleware.
    void LoadREST(Korvane::Bax::Http::Server& server);

    // Serialises settings changes; taken only by the settings route. First
    // in the lock order of the modules (see UpdaterBrainImpl.h).
    Korvane::Mutex settingsMutex_;
    // Stopped and joined before the handles below are released.
    Korvane::Bax::Http::ServerThread server_;
    Korvane::Bax::InterfacePtr<UpdaterBrain> brain_;
    Korvane::Bax::InterfacePtr<Configurator> configuration_;
    Korvane::Bax::InterfacePtr<Korvane::Bax::BrimelProxyInterface> brimel_;
    Korvane::Bax::InterfacePtr<InternalAPI> peerApi_;
    Korvane::Bax::InterfacePtr<CurlAdapterInterface> curl_;
};

}  // namespace Korvane::Updater
