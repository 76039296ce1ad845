// The local REST API module: the REST server through which local clients ask
// for updates, read the status, change the settings and drop the cache.
//
// It serves no interface of its own (no other module calls it). It is
// registered last of all modules: its Start registers the server's address
// with the agent core, runs the first settings reload of the brain and the
// peer server, and then starts the server on a thread of its own; its Finish
// stops the server before any other module finishes.
#pragma once

namespace Korvane::Bax {

class Module;

// The module factory: a new LocalAPIImpl, owned by the module registry.
Module* CreateLocalAPI();

}  // namespace Korvane::Bax
