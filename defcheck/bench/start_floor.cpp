// The floor under a defcheck run: `start_floor DIR` forks, as defcheck forks
// its server, and the child opens every module of DIR (dlopen, RTLD_NOW and
// RTLD_LOCAL, as the kernel opens plug-ins) and ends; the parent waits for it.
// Exit status 0 when every module opened.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    for (const std::string& n : names) {
      if (!::dlopen((dir + "/" + n).c_str(), RTLD_NOW | RTLD_LOCAL)) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !names.empty() ? 0 : 1;
}
