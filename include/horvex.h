/* SPDX-License-Identifier: MIT */
/* libhorvex: the clock link library.
 *
 * Each call is one blocking exchange with a time clock on a serial line
 * (57600 baud, 8N1): the library opens the port, sends one command or table
 * frame, receives and checks the clock's reply, closes the port and returns a
 * small code. It stops the terminal network engine of libquorvan while it
 * holds the line and starts it again afterwards (EndCom and StartCom, bound by
 * name when the library loads).
 *
 * Names
 *   Every export has two names: horvex_AbrePorta, horvex_FechaPorta, ... and
 *   the plain AbrePorta, FechaPorta, ... of the original interface. libquorvan
 *   (quorvan.h) exports an AbrePorta and a SetMessageBoxHandler of its own with
 *   other parameters, and this library always links libquorvan: for a plain
 *   name a program gets whichever library the linker or loader met first (with
 *   "pkg-config --libs horvex", libhorvex's). A host that uses both libraries
 *   calls the prefixed names only:
 *       #define QUORVAN_NO_PLAIN_NAMES
 *       #define HORVEX_NO_PLAIN_NAMES
 *       #include <quorvan.h>
 *       #include <horvex.h>
 *   HORVEX_NO_PLAIN_NAMES leaves the plain names undeclared; the two headers
 *   compile together when at least one of the two macros is defined, and stop
 *   with an #error naming them when neither is. The Windows DLL exports both
 *   sets, undecorated.
 *
 * Files and environment
 *   A usable "stalvo.cfg" (see quorvan.h) must be in the current directory
 *   even where no terminal network runs: every AbrePorta and FechaPorta, and
 *   so every exchange, calls libquorvan's StartCom, which ENDS THE PROCESS
 *   (exit code 1) when that file is unusable.
 *   "CommErrors.txt" receives a line-error record (CE_BREAK, CE_OVERRUN,
 *   CE_FRAME, CE_RXOVER, CE_IOE) per error met while a reply is read.
 *   HORVEX_TRACE=FILE, read at each exchange, appends the exchange's frames to
 *   FILE in the layout of QUORVAN_TRACE (quorvan.h).
 *   COMn_DEVICE names the device behind COMn, as in quorvan.h, a remote line
 *   (rfc2217://host:port, socket://host:port) among them: see quorvan.h for
 *   what such a line observes, and TestaSerial below. The port names keep
 *   their four characters. The device's options (`?rs485`, `?echo`, see
 *   quorvan.h) hold for the clock's exchanges too: with `rs485` the library
 *   drives no RTS around the frame and waits out the frame's line time
 *   within the reply's first read; with `echo` the command's echo is taken
 *   back before the reply is read, and a collision is a CE_FRAME record.
 *
 * Result codes
 *   The exchange codes HORVEX_* below; TestaSerial's bit set; -1 when memory
 *   for a table's working copy cannot be had (or the C++ runtime failed);
 *   AbrePorta and FechaPorta return the system's error code of the step that
 *   failed, unchanged (errno on Linux, GetLastError on Windows): 2 (ENOENT /
 *   ERROR_FILE_NOT_FOUND) no such device, EBUSY / 5 ERROR_ACCESS_DENIED the
 *   port is held by another program or by the network engine of another
 *   process, EACCES, EIO, ENOTTY (not a serial device). An exchange whose port
 *   cannot be opened returns HORVEX_PORT_NOT_OPEN, not the system's code.
 *
 * Blocking
 *   AbrePorta, and so every exchange (TransmiteComando, RecebeDados,
 *   TransmiteTabela), first stops the network engine (quorvan's EndCom: up to
 *   15 s for each engine thread that does not stop, within about 1 s in
 *   practice, at once when none runs) and restarts it (well under a second);
 *   FechaPorta only restarts it; TestaSerial touches neither. An exchange then
 *   writes its frame (within the bound of HORVEX_TX_TIMEOUT) and waits up to
 *   2000 ms for the reply's first byte, then at most 10 ms between bytes of
 *   the header and 50 ms between later bytes, so a clock that trickles its
 *   reply holds the call longest; a command without reply waits 2000 ms after
 *   sending.
 *
 * Ending the process
 *   Only through libquorvan's StartCom (an unusable stalvo.cfg). No C++
 *   exception crosses an export; a processor fault (a bad pointer) is not
 *   caught.
 *
 * Thread safety
 *   None: all state is per process and unguarded. Call the library from one
 *   thread at a time (one exchange after the other); SetMessageBoxHandler and
 *   horvex_Version may be called at any time. Each call stops and restarts the
 *   network engine of libquorvan, so do not run libquorvan's StartCom, EndCom
 *   or AbrePorta on another thread at the same time; the other exports of
 *   libquorvan may run meanwhile. The restarted engine's watchdog is a timer
 *   of the thread that called this library: pump it there (quorvan's
 *   PumpMessages) or call quorvan's StartCom again on the host's pumping
 *   thread after the exchange.
 */
#ifndef HORVEX_H
#define HORVEX_H

#include <stdint.h>

/* HORVEX_API marks an export (default visibility on Linux; on Windows
 * __declspec(dllexport) while horvex.dll is built, __declspec(dllimport) for
 * its users); HORVEX_CALL is its calling convention (__stdcall on Windows,
 * exported under the plain names). */
#if defined(_WIN32)
#if defined(HORVEX_BUILD)
#define HORVEX_API __declspec(dllexport)
#else
#define HORVEX_API __declspec(dllimport)
#endif
#define HORVEX_CALL __stdcall
#elif defined(__GNUC__)
#define HORVEX_API __attribute__((visibility("default")))
#define HORVEX_CALL
#else
#define HORVEX_API
#define HORVEX_CALL
#endif

/* The version of this header; horvex_Version() gives the library's. */
#define HORVEX_VERSION_MAJOR 1
#define HORVEX_VERSION_MINOR 0
#define HORVEX_VERSION_PATCH 0
#define HORVEX_VERSION_STRING "1.0.0"

/* Result codes of an exchange. */
#define HORVEX_OK 0
#define HORVEX_PORT_NOT_OPEN 1   /* the port cannot be opened */
#define HORVEX_LIST_ENDED 2      /* RecebeDados: done, the punch list ended with its end word */
#define HORVEX_NO_HEADER 5       /* no reply within 2000 ms */
#define HORVEX_SHORT_HEADER 6    /* the header was cut (a gap over 10 ms) */
#define HORVEX_NO_END 7          /* the data were cut (a gap over 50 ms) or too long */
#define HORVEX_NO_CHECKSUM 12    /* the checksum byte did not come within 50 ms */
#define HORVEX_BAD_FRAME 13      /* checksum, address or length wrong; for command 10, data not six values 0..9 */
/* The write failed, or the frame did not leave the port in time: the driver's
 * queue must drain and the UART report its transmitter empty each within
 * 250 ms plus four times the frame's line time (57600 baud: 4 x 0.174 ms a
 * byte). Nothing is read; the port is closed as after any exchange. */
#define HORVEX_TX_TIMEOUT 20
#define HORVEX_TABLE_TOO_BIG 21  /* the table frame would not fit 4096 bytes: nothing sent */
/* A pointer that must not be null was null (the errno value EINVAL): nothing
 * was sent and the port and the network engine were not touched. */
#define HORVEX_BAD_ARGUMENT 22
#define HORVEX_NO_MEMORY (-1)    /* TransmiteTabela: no memory for its working copy (after a box) */

/* TestaSerial's result: 16 alone, or a set of these bits (0: all passed). */
#define HORVEX_SELFTEST_NOT_OPEN 16  /* the port is not open: nothing was tested */
#define HORVEX_SELFTEST_LOST 1       /* a byte did not come back within 20 ms, or did not leave the port */
#define HORVEX_SELFTEST_CHANGED 2    /* a byte came back with another value */
#define HORVEX_SELFTEST_CTS 4        /* CTS did not follow RTS */
#define HORVEX_SELFTEST_DSR 8        /* DSR did not follow DTR */

/* Sizes of the caller's areas. */
#define HORVEX_NUMBER_AREA 7         /* RecebeDados, command 10: six digits and a zero */
#define HORVEX_PUNCH_AREA 2751       /* RecebeDados, punch list: 125 records of 22 characters and a zero */
#define HORVEX_PUNCH_RECORD 22       /* characters of one punch record */

#ifdef __cplusplus
extern "C" {
#endif

/* A message-box handler, as in quorvan.h. */
typedef int32_t(HORVEX_CALL *horvex_message_box_handler)(const char *text, const char *caption,
                                                        uint32_t style);

/* AbrePorta: records the clock's port and opens it (57600 8N1).
 *   name  in/out: a WRITABLE zero-terminated name, "COM1".."COM4" in any
 *         case; cut after its fourth character and upper-cased in place (a
 *         name shorter than 4 characters is only upper-cased). Another name is
 *         opened as it is but not recorded for later exchanges.
 * Result: 0 opened, or already open (not configured again); the system error
 *   code of the step that failed; HORVEX_BAD_ARGUMENT for NULL.
 * Blocks: the network engine's stop and restart (see "Blocking"); on a remote
 *   line also the connection, up to the URL's timeout (see quorvan.h). */
HORVEX_API uint32_t HORVEX_CALL horvex_AbrePorta(char *name);

/* FechaPorta: closes the port; restarts the network engine.
 * Result: 0 (also when it was not open) or the system error code of the close.
 * Blocks: the engine's restart. */
HORVEX_API uint32_t HORVEX_CALL horvex_FechaPorta(void);

/* TransmiteComando: sends a command to the clock and checks its reply (the
 * reply is not handed out). Reopens the port by the recorded name.
 *   address  in: the clock's 16-bit address.
 *   command  in: its low byte is the command; 31 and 145..255 have no reply.
 * Result: an exchange code (HORVEX_OK, HORVEX_PORT_NOT_OPEN, HORVEX_NO_HEADER,
 *   ..., HORVEX_TX_TIMEOUT).
 * Blocks: see "Blocking"; about 2 s for a command without reply. */
HORVEX_API int32_t HORVEX_CALL horvex_TransmiteComando(uint16_t address, uint16_t command);

/* RecebeDados: sends command and decodes the reply into text.
 *   address  in: the clock's address.
 *   command  in: 10 reads the clock's number; any other command reads one page
 *            of punch records (the clock's punch command, e.g. 0x20).
 *   text     out: command 10: HORVEX_NUMBER_AREA (7) bytes, the number as six
 *            digits and a zero; otherwise HORVEX_PUNCH_AREA (2751) bytes,
 *            records of 22 characters one after the other, then a zero.
 *            A record reads "+CCDDMMYYYYHHMMNNNN," CR LF: code (00 when
 *            none), day, month, year, hour, minute, punch number. Left untouched on a non-zero
 *            exchange code. A code marker of 100 or more is shown by its last
 *            two digits, so every record keeps its 22 characters.
 * Result: HORVEX_OK (for the punch list: decoding stopped before an end word,
 *   after 125 words or at a record numbered 0); HORVEX_LIST_ENDED (2) the
 *   punch list ended with its end word; another exchange code;
 *   HORVEX_BAD_ARGUMENT for a NULL text.
 * Blocks: see "Blocking". */
HORVEX_API int32_t HORVEX_CALL horvex_RecebeDados(uint16_t address, uint16_t command, char *text);

/* TransmiteTabela: sends a table to the clock (no reply is expected).
 *   address   in: the clock's address.
 *   nrobytes  in: the number of table bytes.
 *   table     in: nrobytes bytes; packed from hexadecimal text, two characters
 *             a byte, when the previous command sent lies in 155..189 or
 *             206..221.
 * Result: 0 sent; HORVEX_PORT_NOT_OPEN; HORVEX_NO_MEMORY (-1, after a box);
 *   HORVEX_TABLE_TOO_BIG (17 + n + doubled DLEs above 4096 bytes);
 *   HORVEX_BAD_ARGUMENT for a NULL table with nrobytes above 0;
 *   HORVEX_TX_TIMEOUT.
 * Blocks: at least 2.8 s when sent (800 ms before, 2000 ms after). */
HORVEX_API int32_t HORVEX_CALL horvex_TransmiteTabela(uint16_t address, uint16_t nrobytes,
                                                     const char *table);

/* TestaSerial: loopback-plug self-test of the port that AbrePorta opened (call
 * AbrePorta right before: an exchange closes the port).
 * Result: HORVEX_SELFTEST_NOT_OPEN (16), or 0 passed, or a set of the bits
 *   HORVEX_SELFTEST_LOST (or the byte did not leave the port within the bound
 *   of HORVEX_TX_TIMEOUT), _CHANGED, _CTS, _DSR: 0..15.
 * On a remote line (rfc2217://, socket://) the bytes go out and back through
 *   the server, but CTS and DSR cannot be seen 5 ms after a change (a server
 *   reports them about once a second, or not at all): bits 4 and 8 are always
 *   set there and mean "not tested".
 * On an `?rs485` port RTS is the driver's, raised only while it sends: RTS is
 *   not driven and bit 4 is always set ("not tested"); the data wires and
 *   DTR/DSR are tested as usual. A loopback plug cannot show when the driver
 *   turns the bus round, nor the transceiver or the bus's termination.
 * Blocks: at most 256 times (the byte's line time, the HORVEX_TX_TIMEOUT bound
 *   and 20 ms), then 20 ms for the RTS and DTR checks; without a plug about
 *   40 ms, as the first byte is lost. */
HORVEX_API int32_t HORVEX_CALL horvex_TestaSerial(void);

/* GetLinkStatus: what this process's clock exchanges have come to since the
 * library loaded (counters wrap after 2^32); there is no plain name. */
#define HORVEX_NO_EXCHANGE (-2) /* last_result before the first exchange */
typedef struct HorvexLinkStatus {
  uint32_t exchanges;           /* exchanges that ended, whatever their result */
  uint32_t replies;             /* replies accepted */
  uint32_t sent_without_reply;  /* commands the clock does not answer (31, 145..255), sent */
  uint32_t no_reply;            /* HORVEX_NO_HEADER */
  uint32_t damaged;             /* cut or damaged: HORVEX_SHORT_HEADER, _NO_END, _NO_CHECKSUM, _BAD_FRAME */
  uint32_t failed;              /* the port or the write failed (any other result) */
  int32_t last_result;          /* the last exchange's result code, HORVEX_NO_EXCHANGE before one */
  uint16_t last_address;        /* the clock address of the last exchange */
  uint8_t last_command;         /* its command byte */
  uint8_t reserved;
  uint32_t ms_since_reply;      /* milliseconds since the last accepted reply; 0xFFFFFFFF: none */
} HorvexLinkStatus;
/*   status  out: one HorvexLinkStatus (36 bytes).
 * Result: HORVEX_OK, or HORVEX_BAD_ARGUMENT for NULL. Blocks: no; does not
 * touch the port or the network engine. */
HORVEX_API int32_t HORVEX_CALL horvex_GetLinkStatus(HorvexLinkStatus *status);

/* SetMessageBoxHandler: as in quorvan.h, for this library's boxes. Its only
 * box (TransmiteTabela without memory for its working copy) is shown on the
 * calling thread: a handler that blocks holds that TransmiteTabela call until
 * it returns. NULL: standard error (MessageBoxA on Windows). Blocks: no. */
HORVEX_API void HORVEX_CALL horvex_SetMessageBoxHandler(horvex_message_box_handler handler);

/* horvex_Version: the library's version, "MAJOR.MINOR.PATCH", a static
 * string. Blocks: no. */
HORVEX_API const char *HORVEX_CALL horvex_Version(void);

#if !defined(HORVEX_NO_PLAIN_NAMES)
#if defined(QUORVAN_H) && !defined(QUORVAN_NO_PLAIN_NAMES)
#error "quorvan.h and horvex.h both declare AbrePorta: define QUORVAN_NO_PLAIN_NAMES or HORVEX_NO_PLAIN_NAMES (or both) and call the prefixed names"
#endif
/* The plain names, exactly as documented above for horvex_<name>. */
HORVEX_API uint32_t HORVEX_CALL AbrePorta(char *name);
HORVEX_API uint32_t HORVEX_CALL FechaPorta(void);
HORVEX_API int32_t HORVEX_CALL TransmiteComando(uint16_t address, uint16_t command);
HORVEX_API int32_t HORVEX_CALL RecebeDados(uint16_t address, uint16_t command, char *text);
HORVEX_API int32_t HORVEX_CALL TransmiteTabela(uint16_t address, uint16_t nrobytes, const char *table);
HORVEX_API int32_t HORVEX_CALL TestaSerial(void);
HORVEX_API void HORVEX_CALL SetMessageBoxHandler(horvex_message_box_handler handler);
#endif

#ifdef __cplusplus
}
#endif

#endif
