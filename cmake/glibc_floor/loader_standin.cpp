// The program loader's symbols that the board's programs import: on ARM the
// stack protector's guard lives in the loader.

extern "C" void *glibc_floor_stack_chk_guard __asm__("__stack_chk_guard");
void *glibc_floor_stack_chk_guard;
