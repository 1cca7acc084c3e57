// emurun: run a program on the emulated board.
//
//   emurun [--chip FILE] [--micom] [--answer L=STEPS]... [--stale STEPS] [--locks FILE] PROGRAM [ARG...]
//
// --chip FILE      FILE (128 KiB) is the MDIN200 behind /dev/p41och07
// --micom          a simulated MICOM answers on /dev/ttyS2
// --answer L=STEPS what the MICOM answers to the command letter L (implies --micom),
//                  e.g. V=01 02 03 04; the steps are those of the MICOM script
// --stale STEPS    bytes waiting on the line before the program starts
// --locks FILE     FILE is what the program reads as the kernel's list of locks
//
// The program's output passes through; emurun ends with its status, or with
// 128 + the signal that ended it.

#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "emu_board.h"

static int emurun_usage()
{
    fprintf(stderr, "usage: emurun [--chip FILE] [--micom] [--answer L=STEPS]... [--stale STEPS] [--locks FILE] PROGRAM [ARG...]\n");
    return 2;
}

// Returns the index of the program's path in argv, or 0 on a bad option.
static int emurun_options(int argc, char **argv, emu_board *board, micom_sim_script *script)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "--chip") == 0 && has_value) {
            board->chip = argv[++i];
        } else if (strcmp(argv[i], "--micom") == 0) {
            board->micom = script;
        } else if (strcmp(argv[i], "--locks") == 0 && has_value) {
            board->locks_list = argv[++i];
        } else if (strcmp(argv[i], "--stale") == 0 && has_value && micom_sim_answer_valid(argv[i + 1])) {
            script->stale = argv[++i];
        } else if (strcmp(argv[i], "--answer") == 0 && has_value && argv[i + 1][0] && argv[i + 1][1] == '='
                   && micom_sim_answer_valid(argv[i + 1] + 2)) {
            i++;
            script->answer[static_cast<unsigned char>(argv[i][0])] = argv[i] + 2;
            board->micom = script;
        } else {
            return 0;
        }
    }
    return i < argc ? i : 0;
}

int main(int argc, char **argv)
{
    emu_board board = {};
    micom_sim_script script = {};
    int program = emurun_options(argc, argv, &board, &script);
    if (!program)
        return emurun_usage();

    static emu_run run;
    if (emu_board_run(&board, argv[program], argv + program, &run) != 0) {
        fwrite(run.err, 1, run.err_len, stderr);
        return 1;
    }
    fwrite(run.out, 1, run.out_len, stdout);
    fwrite(run.err, 1, run.err_len, stderr);
    if (WIFSIGNALED(run.status))
        return 128 + WTERMSIG(run.status);
    return WEXITSTATUS(run.status);
}
