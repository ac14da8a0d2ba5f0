#pragma once

#include "app/container.hpp"
#include "http/server.hpp"

namespace app {

// The entry point: logging, then cache, database and server start-up in order.
// Returns the process exit status.
int Main();

// Registers the single cache.
void StartCache(Container& container);
// Opens, migrates and seeds the database.
void StartDatabase(Container& container);
// Builds the server and its chain, registers routes through Init, then listens.
void StartServer(Container& container);
// Route groups, then services and controllers.
void Init(Container& container, http::Server& server);
void InitializeControllers(Container& container);
void InitializeServices(Container& container);
// Registers the membership repository's constructor.
void InitializeRepositories(Container& container);

// The server with its whole server-wide chain, built-in routes, route groups and
// not-found stage, ready to listen.
std::unique_ptr<http::Server> BuildServer(Container& container);

}  // namespace app
