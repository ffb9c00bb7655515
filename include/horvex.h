/* libhorvex: the clock link library. Each call is one blocking exchange with a
 * time clock on a serial line (57600 8N1). It stops the terminal network
 * engine of libquorvan while it holds the line and starts it again afterwards,
 * so a usable "stalvo.cfg" must be in the current directory.
 * HORVEX_TRACE=FILE, read at each exchange, appends the exchange's frames to
 * FILE in the layout of QUORVAN_TRACE (quorvan.h).
 *
 * The port names keep their four characters; COMn_DEVICE may name a remote
 * line (rfc2217://host:port, socket://host:port) as for libquorvan: see
 * quorvan.h for what such a line observes, and TestaSerial below.
 *
 * Note: quorvan.h declares an AbrePorta of its own; include one of the two
 * headers per translation unit. */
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

/* Result codes of an exchange. */
#define HORVEX_OK 0
#define HORVEX_PORT_NOT_OPEN 1   /* the port cannot be opened */
#define HORVEX_NO_HEADER 5       /* no reply within 2000 ms */
#define HORVEX_SHORT_HEADER 6    /* the header was cut */
#define HORVEX_NO_END 7          /* the data were cut or too long */
#define HORVEX_NO_CHECKSUM 12    /* the checksum byte did not come */
#define HORVEX_BAD_FRAME 13      /* checksum, address or length wrong */
/* The write failed, or the frame did not leave the port in time: the driver's
 * queue must drain and the UART report its transmitter empty each within
 * 250 ms plus four times the frame's line time (57600 baud: 4 x 0.174 ms a
 * byte). Nothing is read; the port is closed as after any exchange. */
#define HORVEX_TX_TIMEOUT 20
#define HORVEX_TABLE_TOO_BIG 21  /* the table frame would not fit 4096 bytes: nothing sent */
/* A pointer that must not be null was null (the errno value EINVAL): nothing
 * was sent and the port and the network engine were not touched. */
#define HORVEX_BAD_ARGUMENT 22
/* RecebeDados also returns 2: the punch list ended with its end word. */

#ifdef __cplusplus
extern "C" {
#endif

/* Opens port name ("COM1".."COM4"; cut to 4 characters and upper-cased in
 * place, so it must be writable; a name shorter than 4 characters is only
 * upper-cased): 0 or the system error code, HORVEX_BAD_ARGUMENT for NULL.
 * Stops the network engine first and starts it again on every exit. */
HORVEX_API uint32_t HORVEX_CALL AbrePorta(char *name);
/* Closes the port: 0 (also when it was not open) or the system error code. */
HORVEX_API uint32_t HORVEX_CALL FechaPorta(void);
/* Sends command (its low byte) to the clock at address: an exchange code. */
HORVEX_API int32_t HORVEX_CALL TransmiteComando(uint16_t address, uint16_t command);
/* Sends command and decodes the reply into text: for command 10 the clock's
 * number as six digits (7 bytes); otherwise punch records of 22 characters
 * (2751 bytes). 0 or 2 (list ended) on success, else the exchange code
 * (text untouched); HORVEX_BAD_ARGUMENT for a NULL text. A code marker of
 * 100 or more is shown by its last two digits, so every record keeps its
 * 22 characters. */
HORVEX_API int32_t HORVEX_CALL RecebeDados(uint16_t address, uint16_t command, char *text);
/* Sends a table of nrobytes bytes (hex-packed when the previous command lies in
 * 155..189 or 206..221): 0 sent, 1 port not opened, -1 no memory (after a
 * box), HORVEX_TABLE_TOO_BIG (17 + n + doubled DLEs above 4096 bytes),
 * HORVEX_BAD_ARGUMENT for a NULL table with nrobytes > 0, HORVEX_TX_TIMEOUT.
 * Takes at least 2.8 s when sent. */
HORVEX_API int32_t HORVEX_CALL TransmiteTabela(uint16_t address, uint16_t nrobytes, const char *table);
/* Loopback-plug self-test of the open port: 0 passed, 16 port not open, else
 * bits 1 (byte lost, or it did not leave the port within the bound of
 * HORVEX_TX_TIMEOUT), 2 (byte changed), 4 (CTS does not follow RTS),
 * 8 (DSR does not follow DTR). On a remote line (rfc2217://, socket://) the
 * bytes go out and back through the server, but CTS and DSR cannot be seen
 * 5 ms after a change (a server reports them about once a second, or not at
 * all): bits 4 and 8 are always set there and mean "not tested". */
HORVEX_API int32_t HORVEX_CALL TestaSerial(void);
/* What this process's clock exchanges have come to since the library loaded
 * (counters wrap after 2^32). */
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
/* Fills status: HORVEX_OK, or HORVEX_BAD_ARGUMENT for NULL. */
HORVEX_API int32_t HORVEX_CALL horvex_GetLinkStatus(HorvexLinkStatus *status);
/* As in quorvan.h, for this library's boxes. Its only box (TransmiteTabela
 * without memory for its working copy) is shown on the calling thread: a
 * handler that blocks holds that TransmiteTabela call until it returns. */
HORVEX_API void HORVEX_CALL SetMessageBoxHandler(
    int32_t(HORVEX_CALL *handler)(const char *text, const char *caption, uint32_t style));

#ifdef __cplusplus
}
#endif

#endif
