/*
 * Assembles and runs the process. Main sets up logging, then fills a container with the cache and
 * database values, builds the HTTP server and listens. While the server is built, Init registers
 * route groups and lazily built constructors. InitializeControllers then resolves them, so the
 * database, repository and services come into being in the order the controllers ask for them. The
 * container is a local of Main, and the constructors capture it by reference, so every resolution
 * must happen inside Main.
 */
#include "app/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/catalogue_wiring.hpp"
#include "controller/api_controller.hpp"
#include "controller/membership_controller.hpp"
#include "db/start.hpp"
#include "http/stages.hpp"
#include "middleware/auth.hpp"
#include "repository/membership_repository.hpp"
#include "security/security_middleware.hpp"
#include "service/membership_service.hpp"
#include "util/logging.hpp"

namespace app {
namespace {

// An environment variable; empty counts as unset.
std::string env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so PORT="" still falls back to 3000.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

constexpr std::string_view kDefaultCorsOrigin = "http://localhost:5173";

}  // namespace

void StartCache(Container& container) {
  // ProvideValue fails only when the slot already has a constructor, so calling this twice panics.
  if (!container.cache.ProvideValue(util::NewInMemoryCache()))
    logging::Panic("failed to provide cache");
}

void StartDatabase(Container& container) {
  db::DatabasePtr database = db::Start();
  if (auto bound = container.database.ProvideValue(std::move(database)); !bound)
    logging::Panic("failed to bind database: " + bound.error().message);
}

void InitializeRepositories(Container& container) {
  (void)container.membershipRepository.Provide(
      [&container]() -> util::Result<std::shared_ptr<repository::MembershipRepository>> {
        // The database is resolved only when the repository is first demanded, not when this
        // constructor is registered.
        auto database = container.database.Resolve();
        if (!database) return util::Fail(std::move(database.error()));
        return repository::NewMembershipRepository(std::move(*database));
      });
}

void InitializeServices(Container& container) {
  logging::Debug("Initializing repositories");
  // Only registration happens here. Nothing is built until CrossReferenceServices below.
  InitializeRepositories(container);

  logging::Debug("Registering services");
  (void)container.membershipService.Provide(
      [&container]() -> util::Result<std::shared_ptr<service::MembershipService>> {
        auto repo = container.membershipRepository.Resolve();
        if (!repo) return util::Fail(std::move(repo.error()));
        return service::NewMembershipService(std::move(*repo));
      });
  RegisterCatalogueServices(container);

  logging::Debug("Initializing service dependencies");
  // This is the first building step. Server, API and configuration services are created here; the
  // membership service is still only registered.
  if (auto linked = CrossReferenceServices(container); !linked)
    logging::Panic("unable to initialize services: " + linked.error().message);
  logging::Debug("Completed service initialization");
}

void InitializeControllers(Container& container) {
  InitializeServices(container);

  // A failure here means the slot already had a constructor. Building the middleware, which pulls
  // in the membership service, repository and database, waits until the API controller resolves
  // it.
  auto registered = container.authMiddleware.Provide(
      [&container]() -> util::Result<std::shared_ptr<middleware::AuthMiddleware>> {
        return Invoke(
            [](std::shared_ptr<service::MembershipService> ms,
               std::shared_ptr<util::InMemoryCache> cache)
                -> util::Result<std::shared_ptr<middleware::AuthMiddleware>> {
              return middleware::NewAuthMiddleware(std::move(ms), std::move(cache));
            },
            container.membershipService, container.cache);
      });
  if (!registered) logging::Panic("unable to initialize auth middleware");

  // Resolving authMiddleware here is what first builds the membership chain down to the database
  // handle.
  auto api = Invoke(
      [](std::shared_ptr<service::ApiService> service, std::shared_ptr<RouteGroups> groups,
         std::shared_ptr<middleware::AuthMiddleware> auth) {
        return controller::NewApiController(std::move(service), *groups, std::move(auth));
      },
      container.apiService, container.routeGroups, container.authMiddleware);
  if (!api) logging::Panic("unable to initialize api controller");
  // Kept in the container so the controller, and what its route handlers use, lives as long as the
  // container.
  container.apiController = std::move(*api);

  auto membership = Invoke(
      [](std::shared_ptr<service::MembershipService> service,
         std::shared_ptr<middleware::AuthMiddleware> auth, std::shared_ptr<RouteGroups> groups) {
        return controller::NewMembershipController(std::move(service), std::move(auth), *groups);
      },
      container.membershipService, container.authMiddleware, container.routeGroups);
  if (!membership) logging::Panic("unable to initialize membership controller");
  container.membershipController = std::move(*membership);
}

void Init(Container& container, http::Server& server) {
  // Routes end up under /api/v1/api, /api/v1/auth and /api/v1/membership.
  http::Group v1 = server.MakeGroup("/api/v1");
  auto groups = std::make_shared<RouteGroups>();
  groups->API = v1.MakeGroup("/api");
  groups->Auth = v1.MakeGroup("/auth");
  groups->Users = v1.MakeGroup("/membership");
  // This must come before InitializeControllers, because both controller Invokes resolve
  // routeGroups and would fail with "no constructor registered".
  if (!container.routeGroups.ProvideValue(std::move(groups)))
    logging::Panic("unable to bind routes");
  InitializeControllers(container);
}

std::unique_ptr<http::Server> BuildServer(Container& container) {
  auto server = std::make_unique<http::Server>();

  auto cors = http::ParseCorsOrigins(env("CORS_ALLOWED_ORIGIN", kDefaultCorsOrigin));
  if (!cors) logging::Panic(cors.error().message);

  // The server-wide rate limiter; the authentication middleware owns another one.
  security::SecurityMiddleware guard(security::NewRateLimiter());

  // The server-wide chain; the order is what the system's answers depend on.
  // First: a failure anywhere later becomes a 500 instead of ending the process.
  server->Use(http::Recover());
  // Before any refusal, so that refusals carry the headers too.
  server->Use(guard.SecurityHeaders());
  // Sees the final status of everything below it, refusals included.
  server->Use(guard.LogSecurityEvents());
  // The deadline covers all work that follows, database calls included.
  server->Use(guard.TimeoutMiddleware(std::chrono::seconds(30)));
  // Cheap header checks before any body is screened.
  server->Use(guard.RequestSizeLimit(static_cast<std::int64_t>(server->Options().bodyLimit)));
  server->Use(guard.ValidateUserAgent());
  server->Use(guard.ValidateContentType(
      {"application/json", "application/x-www-form-urlencoded", "multipart/form-data"}));
  // Handlers see only screened query values and bodies.
  server->Use(guard.InputSanitization());
  // Counts only requests that passed the checks above.
  server->Use(guard.RateLimit(100, std::chrono::seconds(60)));
  // Framework headers replace some of the earlier ones on answers that get this far.
  server->Use(http::SecurityHeaders());
  // Answers preflights before any route.
  server->Use(http::Cors(std::move(*cors)));
  // Last: times only what a route handles.
  server->Use(http::RequestLogger());

  // Builtins and the application routes are added after the middleware chain and before NotFound.
  http::RegisterBuiltins(*server);
  Init(container, *server);
  // Added last so it only sees requests that nothing earlier answered.
  server->Use(http::NotFound());  // matches everything no route answered
  return server;
}

void StartServer(Container& container) {
  auto server = BuildServer(container);
  const std::string port = env("PORT", "3000");
  logging::Info("Starting server on port {}", port);
  logging::Info("Swagger documentation available at: http://localhost:{}/swagger/", port);
  logging::Info("Health check available at: http://localhost:{}/health", port);

  util::Status listening;
  char* end = nullptr;
  // The port must be all digits and at most 65535. "80a" stops at 'a' and "70000" is too large,
  // and both are reported as listen errors without calling Listen.
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (end == port.c_str() || *end != '\0' || number > 65535)
    listening = util::Fail("listen tcp4: address " + port + ": invalid port");
  else
    listening = server->Listen(static_cast<std::uint16_t>(number));
  if (!listening) {
    logging::Error("Failed to start server: {}", listening.error().message);
    // This exits the process directly, so Main's logger close and return are skipped.
    std::exit(1);
  }
}

int Main() {
  auto logger = logging::Initialize();
  if (!logger) {
    std::printf("Failed to initialize logger: %s\n", logger.error().message.c_str());
    return 1;
  }
  // Any exception thrown during start-up or while serving ends up in the handler below.
  try {
    logging::Info("Starting Trellis App...");
    Container container;
    StartCache(container);
    StartDatabase(container);
    StartServer(container);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      // Logging is wrapped so that a failure while logging cannot stop the close and the stderr
      // report that follow.
      logging::RecoverAndLog(failure);
    } catch (...) {
    }
    (void)(*logger)->Close();
    // The report is written straight to stderr after the logger is closed, so it does not depend
    // on the logger.
    const std::string text =
        "panic: " + logging::FailureText(failure) + "\n\n" + logging::StackTrace(1 << 16);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 2;
  }
  // Called with null on the normal path, which ends with the same logger close as the failure
  // path.
  logging::RecoverAndLog(nullptr);
  (void)(*logger)->Close();
  return 0;
}

}  // namespace app
