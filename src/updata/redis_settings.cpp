/*
 * Defines the process-wide Redis settings, with database 1 until something replaces it.
 */
#include "updata/redis_settings.h"

namespace torvane {

std::string redis_addr = kDefaultRedisAddr;
int32_t redis_db = 1;
std::string redis_pass;

}  // namespace torvane
