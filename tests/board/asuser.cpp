// asuser ID PROGRAM [ARG...]: runs PROGRAM on the emulated ARM board as the
// user and group ID, with no other groups: a user of the board who is not root.

#include <cstdlib>

#include <grp.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 127;
    unsigned id = static_cast<unsigned>(atoi(argv[1]));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
        return 127;
    execvp(argv[2], argv + 2);
    return 127;
}
