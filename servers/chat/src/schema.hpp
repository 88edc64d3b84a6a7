#pragma once

#include <span>
#include <string_view>

namespace oru::chat {

// The schema as a list of migrations: migration N brings the database from version
// N to N + 1 (SQLite's user_version). Append new steps; never edit an applied one.
std::span<const std::string_view> schema_migrations();

}  // namespace oru::chat
