/*
 * Converts roles to their stored names and display labels, and parses stored names back.
 */
#include "auth/roles.h"

#include "funcs/text.h"

namespace torvane {

const char* RoleName(Role r) {
  switch (r) {
    case Role::kViewer: return "viewer";
    case Role::kOperator: return "operator";
    case Role::kEngineer: return "engineer";
    case Role::kAdmin: return "admin";
    case Role::kNone: break;
  }
  return "none";
}

const char* RoleLabel(Role r) {
  switch (r) {
    case Role::kViewer: return "查看";
    case Role::kOperator: return "操作员";
    case Role::kEngineer: return "工程师";
    case Role::kAdmin: return "管理员";
    case Role::kNone: break;
  }
  return "无";
}

// Compares against RoleName, so the spellings live in one place: " Admin " gives kAdmin. "none" is
// not in the list and yields no role.
std::optional<Role> ParseRole(std::string_view name) {
  const std::string n = ToLowerAscii(TrimView(name));
  for (Role r : {Role::kViewer, Role::kOperator, Role::kEngineer, Role::kAdmin}) {
    if (n == RoleName(r)) return r;
  }
  return std::nullopt;
}

}  // namespace torvane
