/* libquorvan: the terminal network driver. A background engine polls up to 32
 * terminals on one serial line, acknowledges their requests and serves them
 * (time, date, texts both ways, program download), with a 2-second watchdog.
 *
 * All texts are CP1252. The engine reads "stalvo.cfg" from the current
 * directory and logs to "CommErrors.txt" and "excecoes.txt" there; a log is
 * moved to "<name>.1" before a record would take it past QUORVAN_LOG_LIMIT
 * bytes (default 8 MiB, 0 for no limit), and links under those names are
 * never followed.
 * Port names COM1..COM9 map to devices through COMn_DEVICE (default
 * /dev/ttySn-1 on Linux, \\.\COMn on Windows); QUORVAN_SHM names the
 * machine-wide engine block. QUORVAN_TRACE=FILE, read at each start, appends
 * every frame on the line to FILE, one line a frame (time in microseconds,
 * direction, bytes, fields, the receiver's outcome); off it costs nothing.
 *
 * COMn_DEVICE may name a remote line: rfc2217://host:port[?timeout=s&ign_set_control]
 * (Telnet COM-PORT-OPTION: settings, DTR and RTS reach the server's device;
 * modem and line state come from its notifications, line errors feed
 * CommError) or socket://host:port (raw TCP: settings stay here, no modem
 * lines). A remote line cannot time the RTS turn-round (the server's RS-485
 * settings must), its transmitter-empty state is estimated from the bytes
 * written and the line time, and its modem inputs are the server's last report
 * (about once a second for ser2net). A dropped connection is a line gone: the
 * watchdog restarts the engine, which connects again by name.
 *
 * Note: libhorvex.h declares an AbrePorta of its own; include one of the two
 * headers per translation unit. */
#ifndef QUORVAN_H
#define QUORVAN_H

#include <stdint.h>

#include "quorvan_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads stalvo.cfg, opens the port and starts the engine and the watchdog (a
 * timer of the calling thread: call PumpMessages on it). 0 when the engine
 * runs, else the failing step's error code (2: no such device); the watchdog
 * then retries about every 4 s. Ends the process with exit code 1 when
 * stalvo.cfg is unusable. */
QUORVAN_API int32_t QUORVAN_CALL StartCom(void);
/* Opens port_name (e.g. "COM1") with a poll list of count addresses and starts
 * the two engine threads. 0 on success or when an engine already runs. */
QUORVAN_API int32_t QUORVAN_CALL AbrePorta(const char *port_name, uint16_t count,
                                          const uint16_t *poll_list);
/* Stops the engine and releases the port: 0 done, 1 nothing to stop. */
QUORVAN_API int32_t QUORVAN_CALL EndCom(void);
/* Suspends both engine threads (counted): 0 done, 1 not started. */
QUORVAN_API int32_t QUORVAN_CALL Suspende(void);
/* Resumes both engine threads once: 0 done, 1 not started. */
QUORVAN_API int32_t QUORVAN_CALL Ativa(void);
/* Number of terminals in the poll list of the last start on this machine. */
QUORVAN_API int32_t QUORVAN_CALL NTerm(void);
/* 1 once after a line error was recorded while the engine runs, else 0. */
QUORVAN_API int32_t QUORVAN_CALL CommError(void);
/* Puts the terminal at poll position 1..NTerm()-1 back to slow rotation: 0 done, 1 refused. */
QUORVAN_API int32_t QUORVAN_CALL PrioridadeBaixa(int32_t position);

/* Takes the next frame a terminal sent: 0 delivered, 1 none within wait_ms.
 * data must hold 298 bytes. */
QUORVAN_API int32_t QUORVAN_CALL LePorta(uint16_t *address, uint8_t *data, uint8_t *command,
                                        uint16_t *length, uint32_t wait_ms);
/* Queues one frame for the link thread: 0 queued, 1 busy for 500 ms or refused
 * (more than 2042 data bytes). A negative length sends no data. */
QUORVAN_API int32_t QUORVAN_CALL EscrevePorta(int32_t address, const uint8_t *data,
                                             uint8_t command, int16_t length);
/* Posts a text (at most 250 characters) for the terminal of configuration slot
 * index 0..31: its length, -1 when too long (nothing stored and the driver
 * warns), -1 for an index above 31. */
QUORVAN_API int32_t QUORVAN_CALL SendToTerm(uint16_t index, const char *text);
/* Copies the last text terminal index delivered into text (251 bytes) and
 * returns its length; 0 (text untouched) when none or for an index above 31. */
QUORVAN_API int32_t QUORVAN_CALL ReadFromTerm(uint16_t index, char *text);
/* Like ReadFromTerm, but only a text that terminal index reported since the
 * last call of this function for that slot (from any thread: each new text is
 * handed to one call). Result: the new text's length 0..250, copied with its
 * zero into text (251 bytes); 0 with text untouched when nothing is new or
 * index is above 31. *sequence receives the slot's report count, which every
 * report advances by one (an empty report too: result 0, text ""), so a jump
 * of more than one since the last call counts texts replaced unread; it
 * starts at 0 when the library loads, survives EndCom/StartCom, wraps after
 * 2^32, is 0 for an index above 31, and is written whenever sequence is not
 * NULL (NULL: the call works the same without it). A bad text area when a
 * text is due is reported as an exception in "ReadFromTermNew" and ends the
 * process, as in ReadFromTerm. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_ReadFromTermNew(uint16_t index, char *text, uint32_t *sequence);

/* What one configured terminal's traffic has been, as this process's engine
 * saw it. Counters are kept by the terminal's address from the library's load
 * on, across EndCom/StartCom, and wrap after 2^32. */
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
/* Fills status for configuration slot index 0..31: 0 done (an empty slot or a
 * terminal never polled has zeros), 1 for an index above 31 or a NULL status.
 * Rotation comes from the engine's own poll tables. Safe from any thread. */
QUORVAN_API int32_t QUORVAN_CALL quorvan_GetTerminalStatus(uint16_t index, QuorvanTerminalStatus *status);

/* Linux hosts have no message loop: this is it. Dispatches the calling
 * thread's due messages (the watchdog's ticks) for wait_ms milliseconds (0:
 * only what is due now) and returns how many it dispatched. On Windows the
 * watchdog is a SetTimer of the thread that called StartCom and the host's
 * own GetMessage/DispatchMessage loop serves it; this is for hosts without one. */
QUORVAN_API int32_t QUORVAN_CALL PumpMessages(uint32_t wait_ms);
/* Lets the host show message boxes (text and caption CP1252, style Win32 MB_*
 * bits, result a button id, 1 = OK; the handler has the exports' calling
 * convention). NULL: boxes go to standard error (on Windows to MessageBoxA).
 * The handler may block until its user answers, as a modal box does; it may
 * be called from several threads at once. Warnings (an over-long SendToTerm
 * text, a missing or unusable program file) each get a thread of their own,
 * so their caller never waits for the handler. At most 8 of them are open at
 * once: while 8 handlers have not returned, further warnings are written to
 * standard error in UTF-8 instead (and skipped when standard error cannot take
 * them without waiting); records in excecoes.txt are written as always. Once
 * a handler returns, the next warning goes to the handler again. The boxes
 * that end the process (an unusable stalvo.cfg, a fault, no memory) are shown
 * on the thread concerned, and the process ends only after the handler has
 * returned. */
QUORVAN_API void QUORVAN_CALL SetMessageBoxHandler(
    int32_t(QUORVAN_CALL *handler)(const char *text, const char *caption, uint32_t style));

#ifdef __cplusplus
}
#endif

#endif
