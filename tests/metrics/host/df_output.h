// What the disk checks read from the host: the usage pipeline they run for one disk, and a
// `df -h` listing with the lines that trip a parser (blank, short, a mount point with a space).
#pragma once

#include <string>

namespace testing_support {

inline std::string UsageLine(const std::string& disk) {
  return "/bin/df -h | /bin/grep -w " + disk +
         " | /usr/bin/tr -s \" \" \" \" | /usr/bin/awk '{ print $5 }' | /usr/bin/tr -d %";
}

inline constexpr char kDf[] =
    "Filesystem      Size  Used Avail Use% Mounted on\n"
    "/dev/vda1        50G   45G  5.0G  90% /\n"
    "\n"
    "short line\n"
    "/dev/vdb1       100G   65G   35G  65% /data\n"
    "tmpfs           1.0G     0  1.0G   0% /dev/shm\n"
    "//nas/share     1.0T  100G  900G  10% /mnt/my disk\n";

}  // namespace testing_support
