// Who may do what: the four roles, each allowed what the ones below it are.
//   viewer    reads the table, the logs, the reports
//   operator  also drive commands and alarm acknowledgement
//   engineer  also reloads and the raw frame console
//   admin     also accounts and tokens
#pragma once

#include <optional>
#include <string_view>

namespace torvane {

enum class Role : int { kNone = 0, kViewer = 1, kOperator = 2, kEngineer = 3, kAdmin = 4 };

// "viewer", "operator", "engineer", "admin" ("none" for kNone).
const char* RoleName(Role r);
// The operator's word: "查看", "操作员", "工程师", "管理员".
const char* RoleLabel(Role r);
// One of the four names, any case; none otherwise.
std::optional<Role> ParseRole(std::string_view name);

}  // namespace torvane
