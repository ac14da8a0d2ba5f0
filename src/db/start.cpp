/*
 * Reads start-up settings from the environment, then opens, configures and migrates the database
 * with them.
 */
#include "db/start.hpp"

#include <chrono>
#include <cstdlib>

#include "db/migrate.hpp"
#include "util/logging.hpp"

namespace db {

StartConfig StartConfigFromEnv() {
  StartConfig c;
  if (const char* name = std::getenv("DB_NAME"); name != nullptr && *name != '\0') c.name = name;
  const char* level = std::getenv("LOG_LEVEL");
  // Only the exact text "DEBUG" turns the trace on; "debug" does not.
  c.trace = level != nullptr && std::string_view(level) == "DEBUG";
  return c;
}

DatabasePtr Start(const StartConfig& config) {
  Options options;
  options.trace = config.trace;
  auto db = Database::Open(config.name, std::move(options));
  if (!db) logging::Panic("failed to connect database: " + db.error().message);
  (*db)->SetPoolLimits(10, 100, std::chrono::hours(1));
  logging::Info("Database connected successfully");
  // Migrations run on the opened handle, and only after the success log.
  Migrate(**db);
  return *db;
}

DatabasePtr Start() {
  return Start(StartConfigFromEnv());
}

}  // namespace db
