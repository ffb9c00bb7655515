/* SPDX-License-Identifier: MIT */
/* libquorvan: the terminal network driver.
 *
 * A background engine polls up to 32 terminals on one serial line (57600 baud,
 * 8N1, no flow control), acknowledges their requests and serves them (time,
 * date, texts both ways, program download), with a 2-second watchdog that
 * restarts the engine when the line stops making progress. The host starts
 * and stops the engine, exchanges frames and texts with the terminals, and
 * lowers a terminal's polling priority.
 *
 * Names
 *   Every export has two names: quorvan_StartCom, quorvan_AbrePorta, ... and
 *   the plain StartCom, AbrePorta, ... of the original interface. libhorvex
 *   (horvex.h) exports an AbrePorta and a SetMessageBoxHandler of its own
 *   with other parameters; a program linked against both libraries gets, for
 *   a plain name, whichever library the linker or loader met first. A host
 *   that uses both libraries therefore calls the prefixed names only:
 *       #define QUORVAN_NO_PLAIN_NAMES
 *       #define HORVEX_NO_PLAIN_NAMES
 *       #include <quorvan.h>
 *       #include <horvex.h>
 *   QUORVAN_NO_PLAIN_NAMES leaves the plain names undeclared; the two headers
 *   compile together when at least one of the two macros is defined, and stop
 *   with an #error naming the macros when neither is. The prefixed names are
 *   declared always. The Windows DLL exports both sets, undecorated.
 *
 * Files, all in the host's current directory
 *   "stalvo.cfg"     the network configuration (4125 bytes), read by StartCom.
 *                    Missing, short, not a regular file, without a terminal
 *                    or without a terminal program: StartCom ENDS THE PROCESS
 *                    (exit code 1). Write it with "quorvan config new".
 *   "CommErrors.txt" line-error records, appended while the engine runs.
 *   "excecoes.txt"   exception and event records (a thread that did not stop,
 *                    a watchdog restart, an over-long SendToTerm text).
 *   Terminal program files named in the configuration, read on a download.
 *   Texts and records are CP1252, records end with CR LF. A log is moved to
 *   "<name>.1" before a record would take it past QUORVAN_LOG_LIMIT bytes
 *   (default 8 MiB, 0 for no limit); links under the log names are never
 *   followed and only regular files are read or appended. A log that cannot
 *   be moved aside (its lock taken, "<name>.1" a directory, a folder that
 *   refuses the rename) takes records up to twice the limit, then drops them
 *   with one line on standard error until a move succeeds: each log and the
 *   trace stay within twice their limits.
 *   The logs are created 0644. A user who can read a log can read the
 *   records and hold the log's lock; the engine never waits for that lock
 *   (the records go on without rotating, then within the bound above), so
 *   such a user can cost records past the limit, not time on the engine's
 *   threads. Writing, renaming or removing the logs takes the folder's or the
 *   files' owner.
 *   A remote line's name lookup is part of its connection: a name service
 *   that does not answer within the URL's time-out gives ETIMEDOUT.
 *
 * Environment
 *   COMn_DEVICE  (n = 1..9) the device behind port name COMn: a device path
 *                (/dev/ttyUSB0, a pseudo-terminal) or the URL of a built-in
 *                backend (an unknown scheme gives 2): loop://, a loopback
 *                plug; rfc2217://host:port[?timeout=s&ign_set_control]
 *                (Telnet COM-PORT-OPTION: settings, DTR and RTS reach the
 *                server's device; modem and line state come from its
 *                notifications, line errors feed CommError); socket://host:port
 *                (raw TCP: settings stay here, no modem lines). A remote line
 *                cannot time the RTS turn-round (the server's RS-485 settings
 *                must), its transmitter-empty state is estimated from the bytes
 *                written and the line time, and its modem inputs are the
 *                server's last report (about once a second for ser2net). A
 *                dropped connection is a line gone: the watchdog restarts the
 *                engine, which connects again by name. Unset: /dev/ttyS<n-1>
 *                on Linux, \\.\COMn on Windows. Other port names are opened
 *                as they are.
 *                Options after a `?` on a device (combine with `&`):
 *                `rs485` puts the driver in charge of the bus's direction
 *                (Linux: TIOCSRS485 at open, the old settings back at close;
 *                Windows: RTS_CONTROL_TOGGLE): it drops RTS on the last stop
 *                bit, so the engine drives no RTS and does not wait for the
 *                transmitter before it listens; with `rts_on_send=high|low`
 *                (default high), `delay_before_ms=N`, `delay_after_ms=N`
 *                (0..100, default 0; Linux only). `echo`, on any device or
 *                URL, for an adapter that hears its own bytes: each write
 *                takes back exactly what it sent before the answer is
 *                listened for; a byte that differs is a collision, a line
 *                error (CE_FRAME) for CommError and "CommErrors.txt", once per
 *                exchange; QUORVAN_TRACE shows the echo on an EC line of its
 *                own. Use `rs485` for a converter that needs RTS for direction
 *                on a port whose driver knows RS-485, `echo` for an adapter
 *                that hears itself, neither for a converter with automatic
 *                direction control. An unknown or malformed option, or a
 *                driver that refuses the mode, fails the open (EINVAL, or
 *                the driver's ENOTTY/EINVAL) with a message on standard error
 *                naming it; there is no fallback. A name without `?` opens as
 *                it always did.
 *   QUORVAN_SHM  the name of the machine-wide engine block (default one per
 *                user): one engine runs per block, whichever process started it.
 *   QUORVAN_LOG_LIMIT  as above.
 *   QUORVAN_TRACE  FILE, read at each start: every frame on the line is
 *                appended to FILE, one line a frame (time in microseconds,
 *                direction, bytes, fields, the receiver's outcome); unset, it
 *                costs nothing. A file of procfs or sysfs, or the engine
 *                block's own file (/dev/shm/<block>), is refused with a line
 *                on standard error, and no trace is written.
 *
 * Result codes
 *   Every call returns a 32-bit integer; 0 (QUORVAN_OK) is done. The codes
 *   below are the library's own. The calls that start, stop or suspend the
 *   engine also pass on the system's error code of the step that failed,
 *   unchanged: an errno value on Linux, a GetLastError value on Windows. Those
 *   seen in practice: 2 (ENOENT / ERROR_FILE_NOT_FOUND: no such device,
 *   QUORVAN_ERROR_NO_DEVICE), EBUSY / 5 ERROR_ACCESS_DENIED (another program
 *   holds the port), EACCES (no permission on the device), EIO, ENOTTY (not
 *   a serial device), EAGAIN (no thread could be started), ENOMEM / 8
 *   ERROR_NOT_ENOUGH_MEMORY (memory ran out inside the call); for a remote
 *   line also ECONNREFUSED, ETIMEDOUT (no connection within the URL's
 *   timeout), EPROTONOSUPPORT (the server refused the COM-PORT option) and
 *   EINVAL (a malformed URL).
 *
 * Blocking
 *   Each call below names the longest time it can block. Nothing waits
 *   without a bound except LePorta with wait_ms 0xFFFFFFFF and a message-box
 *   handler that does not return.
 *
 * Ending the process
 *   The library ends the host process (exit code 1) in three cases only: an
 *   unusable stalvo.cfg at StartCom (also at a restart by the watchdog, and
 *   at libhorvex's AbrePorta, FechaPorta and exchanges, which restart the
 *   engine); a processor fault or a C++ exception inside the driver's guarded
 *   code (StartCom, EndCom, Suspende, Ativa, NTerm, CommError, SendToTerm,
 *   ReadFromTerm, ReadFromTermNew and the engine threads), after a box and a
 *   record in excecoes.txt; and a failed allocation of the engine's work
 *   buffer ("Memoria Insuficiente para Instalacao"). No C++ exception crosses
 *   an export. AbrePorta, LePorta,
 *   EscrevePorta, PrioridadeBaixa and PumpMessages run unguarded: a bad
 *   pointer handed to them faults as in any C function.
 *
 * Thread safety
 *   - StartCom, AbrePorta, EndCom, Suspende and Ativa change the engine: call
 *     them from one thread at a time (the watchdog, which calls EndCom and
 *     StartCom, runs inside PumpMessages on the thread that called StartCom,
 *     so that thread is a natural owner for all of them).
 *   - LePorta, EscrevePorta, SendToTerm, ReadFromTerm, ReadFromTermNew, NTerm,
 *     CommError and PrioridadeBaixa may be called from any thread, several at
 *     once, while the engine runs or not. Each frame the engine received is
 *     handed to one LePorta caller only, each new text to one ReadFromTermNew
 *     caller; the driver's own service thread is one of the LePorta callers.
 *     Text slots are read and written under a short lock.
 *   - PumpMessages serves the calling thread's own messages: the watchdog
 *     ticks only when it is called on the thread that called StartCom (or,
 *     on Windows, when that thread runs a message loop).
 *   - SetMessageBoxHandler may be called at any time from any thread; boxes
 *     shown afterwards go to the new handler. The handler itself may be
 *     called from several threads at once (warnings each on a thread of
 *     their own, fatal boxes on the thread concerned, which may be an engine
 *     thread): it should show the text, wait for its user if it wants, and
 *     return; it must not call this library's exports.
 *   - The engine block is shared by every process on the machine that uses
 *     the same QUORVAN_SHM: NTerm and CommError report what the process that
 *     runs the engine set.
 *   - fork(): in a child of a process that has called StartCom or AbrePorta,
 *     the exports act on no engine of the parent's: each returns at once
 *     (StartCom and AbrePorta 0, EndCom, Suspende, Ativa, PrioridadeBaixa,
 *     LePorta, EscrevePorta and GetTerminalStatus 1, SendToTerm -1, the
 *     others 0) and leaves the machine-wide block alone, also when the child
 *     ends. Use the library in the parent, or exec a new program.
 */
#ifndef QUORVAN_H
#define QUORVAN_H

#include <stdint.h>

#include "quorvan_api.h"

/* The version of this header; quorvan_Version() gives the library's. */
#define QUORVAN_VERSION_MAJOR 1
#define QUORVAN_VERSION_MINOR 0
#define QUORVAN_VERSION_PATCH 0
#define QUORVAN_VERSION_STRING "1.0.0"

/* Result codes of the library's own. Several share the value 1: each call
 * documents which of them it means. */
#define QUORVAN_OK 0
#define QUORVAN_NOT_STARTED 1  /* no engine runs in this process: nothing to stop, suspend or resume */
#define QUORVAN_REFUSED 1      /* an argument was refused: nothing was done */
#define QUORVAN_TIMEOUT 1      /* nothing came (LePorta), or no room came (EscrevePorta), within the wait */
#define QUORVAN_TEXT_REFUSED (-1) /* SendToTerm: the text is over 250 characters, or the index above 31 */
#define QUORVAN_ERROR_NO_DEVICE 2 /* the system's code for a missing device, on Linux and on Windows */

/* Sizes of the caller's areas. */
#define QUORVAN_MAX_TERMINALS 32     /* configuration slots 0..31 and poll positions */
#define QUORVAN_MAX_TEXT 250         /* characters of a text, without its zero */
#define QUORVAN_TEXT_AREA 251        /* bytes of ReadFromTerm's text area */
#define QUORVAN_MAX_FRAME_DATA 298   /* bytes LePorta may write into its data area */
#define QUORVAN_MAX_WRITE_DATA 2042  /* data bytes EscrevePorta takes */

#ifdef __cplusplus
extern "C" {
#endif

/* A message-box handler: text and caption in CP1252, style the Win32 MB_*
 * bits; returns a button id (1 = OK). It has the exports' calling convention. */
typedef int32_t(QUORVAN_CALL *quorvan_message_box_handler)(const char *text, const char *caption,
                                                          uint32_t style);

/* StartCom: reads stalvo.cfg, opens the configured port (the last of COM1..COM4
 * whose flag is set) with the configured terminals and starts the engine's two
 * threads and the watchdog (a 2000 ms timer of the calling thread).
 * Result: 0 the engine runs (also when it already ran, in this process or in
 *   another one on the machine: quorvan_GetEngineOwner tells which, and a host
 *   whose engine runs elsewhere drives nothing); else the system error code of the step that
 *   failed (QUORVAN_ERROR_NO_DEVICE, EBUSY, ... see "Result codes"), and the
 *   watchdog then retries about every 4 s while the calling thread pumps.
 * Ends the process (exit code 1) when stalvo.cfg is unusable, after the
 *   configuration reader's box.
 * Blocks: well under a second on a local device (opening the port, starting
 *   two threads); on a remote line (rfc2217://, socket://) the connection and
 *   its negotiation add up to the URL's timeout (default 1 s, at most 60 s)
 *   per step.
 * Priorities: the engine's link thread runs at the highest priority the
 * system grants, its service thread at normal priority, and the calling
 * thread keeps its own; on Windows the process is raised to the high priority
 * class (not real-time, which would starve the system's own threads). */
QUORVAN_API int32_t QUORVAN_CALL quorvan_StartCom(void);

/* AbrePorta: opens a port and starts the engine's threads on a poll list,
 * without reading stalvo.cfg (StartCom calls it with the configuration's).
 *   port_name  in: zero-terminated port name ("COM1", see COMn_DEVICE); not
 *              written.
 *   count      in: number of addresses in poll_list; more than 32 are cut to 32.
 *   poll_list  in: count 16-bit terminal addresses, in poll order.
 * Result: 0 done, or an engine already runs (nothing changed); QUORVAN_REFUSED
 *   for a NULL port_name, or a NULL poll_list with count above 0; else the
 *   system error code of the step that failed (the port is released again).
 * Blocks: as StartCom. Does not set the running flag that StartCom
 * sets, and starts no watchdog. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_AbrePorta(const char *port_name, uint16_t count,
                                                  const uint16_t *poll_list);

/* EndCom: stops the engine, the watchdog timer of this process, and releases
 * the port.
 * Result: 0 stopped; QUORVAN_NOT_STARTED when no engine runs in this process
 *   (the watchdog is stopped all the same, which ends StartCom's retries);
 *   else the system error code of the first handle that failed to close.
 * Blocks: up to 15 s for each engine thread that does not stop in time, each
 *   such wait recorded in excecoes.txt, plus 100 ms; suspended threads are
 *   resumed first so that they can end. A running engine stops within about
 *   1 s, also during a program download, which is cut at a block boundary,
 *   and also when a host thread took a request with LePorta and has not
 *   answered it (that reply is then not awaited). */
QUORVAN_API int32_t QUORVAN_CALL quorvan_EndCom(void);

/* Suspende: suspends both engine threads (counted: two calls need two Ativa).
 * Result: 0 done; QUORVAN_NOT_STARTED; else the system error code.
 * Blocks: no. A suspended engine makes no progress, so the watchdog restarts it
 * 2 to 4 s later if the StartCom thread pumps (EndCom resumes the threads to
 * stop them); suspend only for a moment, or not while pumping. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_Suspende(void);

/* Ativa: resumes both engine threads once.
 * Result: 0 done; QUORVAN_NOT_STARTED; else the system error code.
 * Blocks: no. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_Ativa(void);

/* NTerm: the number of terminals in the poll list of the last start on the
 * machine (0 before any start; after a stop, the last count). Blocks: no. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_NTerm(void);

/* CommError: 1 when the engine recorded a line error (framing, overrun,
 * break, ... also written to CommErrors.txt) since the last call and the port
 * is open, else 0. Clears the record in every case. Blocks: no. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_CommError(void);

/* PrioridadeBaixa: puts the terminal at a poll position back to slow rotation
 * (polled on one visit in 21).
 *   position  in: poll position 1..NTerm()-1; 0 is refused.
 * Result: 0 done; QUORVAN_REFUSED for any other position. Blocks: no. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_PrioridadeBaixa(int32_t position);

/* LePorta: takes the next frame a terminal sent that nobody took yet. The
 * driver's own service thread takes frames this way too: a request frame the
 * host takes is not served by the driver (the host then owes its reply).
 *   address  out: 2 bytes, the sending terminal's address.
 *   data     out: the frame's data bytes, no zero added; the area must hold
 *            QUORVAN_MAX_FRAME_DATA (298) bytes.
 *   command  out: 1 byte, the frame's command code.
 *   length   out: 2 bytes, the number of data bytes written.
 *   wait_ms  in: the longest wait in milliseconds; 0 only looks;
 *            0xFFFFFFFF waits without limit (until a frame or EndCom).
 * Result: 0 a frame was delivered; QUORVAN_TIMEOUT none came within wait_ms,
 *   or no engine runs, or a pointer is NULL (nothing written).
 * Blocks: up to wait_ms. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_LePorta(uint16_t *address, uint8_t *data, uint8_t *command,
                                                uint16_t *length, uint32_t wait_ms);

/* EscrevePorta: queues one frame for a terminal.
 *   address  in: the low 16 bits are the destination terminal's address.
 *   data     in: length bytes; not read when length is 0 or less.
 *   command  in: the frame's command code.
 *   length   in: 0..QUORVAN_MAX_WRITE_DATA (2042) data bytes; a negative
 *            length sends no data and a length field of 0.
 * Where the frame goes: queued by the thread that took a terminal's request
 *   with LePorta, while that exchange is open, it is the reply and goes out in
 *   the exchange's own buffer. Every other frame waits in one buffer of the
 *   host's and goes out between exchanges, never inside one and never during
 *   a program download; it survives an engine restart (EndCom/StartCom).
 * Result: 0 queued; QUORVAN_TIMEOUT when the buffer was still busy after
 *   500 ms, or no engine runs (nothing queued); QUORVAN_REFUSED for a length
 *   above 2042 or NULL data with a length above 0.
 * Blocks: up to 500 ms. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_EscrevePorta(int32_t address, const uint8_t *data,
                                                     uint8_t command, int16_t length);

/* SendToTerm: posts a text that the terminal fetches with its next message
 * request, replacing a text still pending for it; an empty text cancels one.
 * Kept across EndCom/StartCom.
 *   index  in: the terminal's configuration slot, 0..31.
 *   text   in: zero-terminated, at most QUORVAN_MAX_TEXT (250) characters.
 * Result: the number of characters stored, 0..250; QUORVAN_TEXT_REFUSED (-1)
 *   for a longer text (nothing stored; a warning box on a thread of its own
 *   and a record in excecoes.txt) or an index above 31.
 * Blocks: no. A NULL or bad text ends the process (guarded, see above). */
QUORVAN_API int32_t QUORVAN_CALL quorvan_SendToTerm(uint16_t index, const char *text);

/* ReadFromTerm: the LAST text the terminal delivered with a message report,
 * not the next new one: every call returns the same text until the terminal
 * reports again, so a host cannot tell two equal reports apart by it:
 * quorvan_ReadFromTermNew can.
 *   index  in: the terminal's configuration slot, 0..31.
 *   text   out: QUORVAN_TEXT_AREA (251) bytes; receives the text and its zero
 *          when there is one, is not written otherwise.
 * Result: the text's length, 0..250; 0 (text untouched) before the first
 *   report or for an index above 31.
 * Blocks: no. A bad text area ends the process (guarded, see above). */
QUORVAN_API int32_t QUORVAN_CALL quorvan_ReadFromTerm(uint16_t index, char *text);

/* ReadFromTermNew: a text the terminal reported since the last call of this
 * function for that slot, so that a host tells new texts apart, equal ones
 * included (there is no plain name). Each new text is handed to one call,
 * whichever thread makes it.
 *   index     in: the terminal's configuration slot, 0..31.
 *   text      out: QUORVAN_TEXT_AREA (251) bytes; receives the new text and
 *             its zero, is not written when nothing is new.
 *   sequence  out, may be NULL: 4 bytes, the slot's report count. Every
 *             report advances it by one (an empty report too: result 0,
 *             text ""), so a jump of more than one since the last call counts
 *             texts replaced unread. It starts at 0 when the library loads,
 *             survives EndCom/StartCom, wraps after 2^32, and is 0 for an
 *             index above 31; it is written whenever sequence is not NULL.
 * Result: the new text's length, 0..250; 0 (text untouched) when nothing is
 *   new or for an index above 31.
 * Blocks: no. A bad text area when a text is due ends the process (guarded,
 * site "ReadFromTermNew"), as in ReadFromTerm. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_ReadFromTermNew(uint16_t index, char *text, uint32_t *sequence);

/* GetTerminalStatus: what one configured terminal's traffic has been, as this
 * process's engine saw it (there is no plain name). Counters are kept by the
 * terminal's address from the library's load on, across EndCom/StartCom, and
 * wrap after 2^32. */
#define QUORVAN_DOWNLOAD_NONE 0    /* no program download since the library loaded */
#define QUORVAN_DOWNLOAD_RUNNING 1 /* blocks are being sent */
#define QUORVAN_DOWNLOAD_DONE 2    /* every block and the end frame were queued */
typedef struct QuorvanTerminalStatus {
  uint16_t address;          /* the slot's address in the last stalvo.cfg read; 0: empty slot */
  uint8_t polled;            /* 1: the running engine has a poll position for it */
  uint8_t fast;              /* 1: fast rotation (polled at every visit), 0: slow */
  uint32_t polls;            /* polls sent to it */
  uint32_t answers;          /* answers that came (whole or damaged) */
  uint32_t nacks;            /* NACKs sent for damaged, cut or unknown answers */
  uint32_t requests;         /* requests acknowledged */
  uint32_t served;           /* requests whose reply (a download: its end frame) went out */
  uint32_t ms_since_answer;  /* milliseconds since its last answer; 0xFFFFFFFF: none yet */
  uint32_t download_blocks_sent;  /* blocks of the last download queued so far */
  uint32_t download_blocks_total; /* blocks in that download's file */
  uint8_t download_state;    /* QUORVAN_DOWNLOAD_* */
  uint8_t reserved[3];
} QuorvanTerminalStatus;
/*   index   in: the terminal's configuration slot, 0..31.
 *   status  out: one QuorvanTerminalStatus (40 bytes).
 * Result: 0 filled (an empty slot or a terminal never polled has zeros);
 *   QUORVAN_REFUSED for an index above 31 or a NULL status.
 * Blocks: no. Safe from any thread; rotation comes from the engine's own poll
 * tables. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_GetTerminalStatus(uint16_t index, QuorvanTerminalStatus *status);

/* GetEngineOwner: which process runs the engine of this machine's block
 * (there is no plain name). A host whose StartCom gave 0 while another
 * process runs the engine drives nothing: this is how it learns so, and
 * which process to stop.
 *   process_id  out: the owner's process id (a pid on Linux, a process id on
 *               Windows), 0 when no engine runs; may be NULL.
 * Result: QUORVAN_ENGINE_NONE, QUORVAN_ENGINE_HERE (this process runs it) or
 *   QUORVAN_ENGINE_ELSEWHERE. A process that could not open the shared block
 *   (it works on a block of its own, as its box said) sees only its own
 *   engine. Blocks: no. Safe from any thread. */
#define QUORVAN_ENGINE_NONE 0
#define QUORVAN_ENGINE_HERE 1
#define QUORVAN_ENGINE_ELSEWHERE 2
QUORVAN_API int32_t QUORVAN_CALL quorvan_GetEngineOwner(uint32_t *process_id);

/* PumpMessages: the calling thread's message loop, for hosts without one (all
 * Linux hosts). Dispatches the thread's messages as they come due, the
 * watchdog's ticks among them, for wait_ms milliseconds (0: only what is due
 * now), then returns how many it dispatched (0 or more). On Windows the
 * watchdog is a SetTimer of the StartCom thread and the host's own
 * GetMessage/DispatchMessage loop serves it as well.
 * Blocks: wait_ms, plus a watchdog restart that falls due inside it (EndCom's
 * bound, then StartCom's). Ends the process only through that StartCom. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_PumpMessages(uint32_t wait_ms);

/* SetMessageBoxHandler: lets the host show the library's message boxes.
 *   handler  in: the host's function, or NULL for the default: boxes written
 *            to standard error in UTF-8, answered OK at once (on Windows,
 *            MessageBoxA).
 * The handler may block until its user answers, as a modal box does; it may
 * be called from several threads at once. Warnings (an over-long SendToTerm
 * text, a missing or unusable program file) each get a thread of their own,
 * so their caller never waits for the handler. At most 8 of them are open at
 * once: while 8 handlers have not returned, further warnings are written to
 * standard error in UTF-8 instead (and skipped when standard error cannot take
 * them without waiting); records in excecoes.txt are written as always. Once a
 * handler returns, the next warning goes to the handler again. The boxes that
 * end the process (an unusable stalvo.cfg, a fault, no memory) are shown on
 * the thread concerned, and the process ends only after the handler has
 * returned. Blocks: no. */
QUORVAN_API void QUORVAN_CALL quorvan_SetMessageBoxHandler(quorvan_message_box_handler handler);

/* quorvan_Version: the library's version, "MAJOR.MINOR.PATCH", a static string
 * (compare with QUORVAN_VERSION_STRING for the header's). Blocks: no. */
QUORVAN_API const char *QUORVAN_CALL quorvan_Version(void);

#if !defined(QUORVAN_NO_PLAIN_NAMES)
#if defined(HORVEX_H) && !defined(HORVEX_NO_PLAIN_NAMES)
#error "quorvan.h and horvex.h both declare AbrePorta: define QUORVAN_NO_PLAIN_NAMES or HORVEX_NO_PLAIN_NAMES (or both) and call the prefixed names"
#endif
/* The plain names, exactly as documented above for quorvan_<name>. */
QUORVAN_API int32_t QUORVAN_CALL StartCom(void);
QUORVAN_API int32_t QUORVAN_CALL AbrePorta(const char *port_name, uint16_t count,
                                          const uint16_t *poll_list);
QUORVAN_API int32_t QUORVAN_CALL EndCom(void);
QUORVAN_API int32_t QUORVAN_CALL Suspende(void);
QUORVAN_API int32_t QUORVAN_CALL Ativa(void);
QUORVAN_API int32_t QUORVAN_CALL NTerm(void);
QUORVAN_API int32_t QUORVAN_CALL CommError(void);
QUORVAN_API int32_t QUORVAN_CALL PrioridadeBaixa(int32_t position);
QUORVAN_API int32_t QUORVAN_CALL LePorta(uint16_t *address, uint8_t *data, uint8_t *command,
                                        uint16_t *length, uint32_t wait_ms);
QUORVAN_API int32_t QUORVAN_CALL EscrevePorta(int32_t address, const uint8_t *data,
                                             uint8_t command, int16_t length);
QUORVAN_API int32_t QUORVAN_CALL SendToTerm(uint16_t index, const char *text);
QUORVAN_API int32_t QUORVAN_CALL ReadFromTerm(uint16_t index, char *text);
QUORVAN_API int32_t QUORVAN_CALL PumpMessages(uint32_t wait_ms);
QUORVAN_API void QUORVAN_CALL SetMessageBoxHandler(quorvan_message_box_handler handler);
#endif

#ifdef __cplusplus
}
#endif

#endif
