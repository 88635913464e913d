/* descriptors - how many descriptors this test process has open, for the leak checks. */
#pragma once

#include <dirent.h>

inline int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1;  // the one opendir holds
}
