#pragma once

#include <string>

#include "db/database.hpp"

namespace db {

struct StartConfig {
  std::string name = "app.db";  // DB_NAME
  bool trace = false;           // LOG_LEVEL exactly "DEBUG"
};

// DB_NAME (empty or absent: "app.db") and LOG_LEVEL from the environment.
StartConfig StartConfigFromEnv();

// Opens the database file (created when absent), sets the pool (10 idle, 100
// open, one-hour lifetime), logs "Database connected successfully" and runs
// Migrate. A failure to open ends start-up through logging::Panic with
// "failed to connect database: " and the error. The handle lives as long as
// the process.
DatabasePtr Start(const StartConfig& config);
DatabasePtr Start();

}  // namespace db
