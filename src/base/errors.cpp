/*
 * Puts the fixed prefix before a database failure message.
 */
#include "base/errors.h"

std::string db_err(const std::exception& e) { return db_err(std::string(e.what())); }
std::string db_err(const std::string& message) { return "db: " + message; }
