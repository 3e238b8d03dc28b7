/* The console UART's registers, for C++ and assembly: 16550-style, at a
 * 4-byte stride from UART_BASE (layout.h). Only THR is written and only LSR
 * is read. */
#ifndef BRISOLT_CONSOLE_UART_H
#define BRISOLT_CONSOLE_UART_H

#define UART_THR       0x00  /* transmit holding register */
#define UART_LSR       0x14  /* line status register */
/* Transmitter empty: holding register and shift register both drained. The
 * holding-register-empty bit (0x20) would let the byte still be on its way. */
#define UART_LSR_TEMT  0x40

#endif
