/* Symbol boilerplate for the assembly files of the MIPS build.
 *
 *     FUNCTION(name)        a global function symbol, starting here
 *     END_FUNCTION(name)    its end: the symbol's size covers everything between
 *     GLOBAL_LABEL(name)    a global address (inside a function, or data) that
 *                           tests or other code reach by name
 *
 * No alignment is set: each file's section keeps the alignment it has, so
 * the link places every routine where it always did.
 */
#ifndef BRISOLT_STARTUP_ASM_H
#define BRISOLT_STARTUP_ASM_H

#if !defined(__ASSEMBLER__)
#error "asm.h is for assembly files only"
#endif

#define FUNCTION(name)          \
    .globl  name;               \
    .type   name, @function;    \
    .ent    name;               \
name:

#define END_FUNCTION(name)      \
    .end    name;               \
    .size   name, . - name

#define GLOBAL_LABEL(name)      \
    .globl  name;               \
name:

#endif
