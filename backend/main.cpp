// vosketra-backend: the first-start bootstrap, then the role dispatcher.
#include <iostream>
#include <string>

namespace {

constexpr const char* kUsage = "用法: vosketra-backend [supervise|monitor|api|check]";

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "supervise";
  if (role != "supervise" && role != "monitor" && role != "api" && role != "check") {
    std::cerr << kUsage << '\n';
    return 2;
  }
  std::cerr << "角色 " << role << " 尚未实现\n";
  return 1;
}
