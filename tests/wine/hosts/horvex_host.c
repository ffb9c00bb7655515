/* SPDX-License-Identifier: MIT */
/* A host of the clock link library, as a Windows program written in C loads
 * it: by name, through its plain exports. Each argument after the library
 * folder is one call, made in order, and each call reports its result:
 *
 *   open:COM2              AbrePorta        -> "open <result> <name as left>"
 *   close                  FechaPorta       -> "close <result>"
 *   command:<addr>:<cmd>   TransmiteComando -> "command <result>"
 *   receive:<addr>:<cmd>   RecebeDados      -> "receive <result> <text>"
 *   table:<addr>:<text>    TransmiteTabela  -> "table <result>"
 *   selftest               TestaSerial      -> "selftest <result>"
 *
 * Texts go out with CR and LF written as \r and \n, so one result is one line. */
#include "tests/wine/hosts/host.h"

typedef uint32_t(HOST_CALL* open_fn)(char*);
typedef uint32_t(HOST_CALL* close_fn)(void);
typedef int32_t(HOST_CALL* command_fn)(uint16_t, uint16_t);
typedef int32_t(HOST_CALL* receive_fn)(uint16_t, uint16_t, char*);
typedef int32_t(HOST_CALL* table_fn)(uint16_t, uint16_t, const char*);
typedef int32_t(HOST_CALL* selftest_fn)(void);
typedef int32_t(HOST_CALL* box_fn)(const char*, const char*, uint32_t);
typedef void(HOST_CALL* set_box_fn)(box_fn);

static int32_t HOST_CALL report_box(const char* text, const char* caption, uint32_t style) {
  say("box %s|%s|%u", caption ? caption : "", text ? text : "", (unsigned)style);
  return 1;
}

static void say_text(const char* what, int32_t result, const char* text) {
  static char out[2751 * 2 + 1];
  size_t n = 0;
  for (const char* p = text; *p != '\0' && n + 2 < sizeof out; ++p) {
    if (*p == '\r' || *p == '\n') {
      out[n++] = '\\';
      out[n++] = *p == '\r' ? 'r' : 'n';
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  say("%s %d %s", what, (int)result, out);
}

int main(int argc, char** argv) {
  host_init();
  if (argc < 2) {
    fprintf(stderr, "usage: horvex_host <library folder> <call>...\n");
    return 64;
  }
  host_library lib = load_library(argv[1], "horvex");
  open_fn AbrePorta = (open_fn)export_of(lib, "AbrePorta");
  close_fn FechaPorta = (close_fn)export_of(lib, "FechaPorta");
  command_fn TransmiteComando = (command_fn)export_of(lib, "TransmiteComando");
  receive_fn RecebeDados = (receive_fn)export_of(lib, "RecebeDados");
  table_fn TransmiteTabela = (table_fn)export_of(lib, "TransmiteTabela");
  selftest_fn TestaSerial = (selftest_fn)export_of(lib, "TestaSerial");
  ((set_box_fn)export_of(lib, "SetMessageBoxHandler"))(report_box);

  for (int i = 2; i < argc; ++i) {
    const char* step = argv[i];
    unsigned address = 0, command = 0;
    int used = 0;
    if (strncmp(step, "open:", 5) == 0) {
      char name[16] = {0};
      strncpy(name, step + 5, sizeof name - 1);
      const uint32_t r = AbrePorta(name);
      say("open %u %s", (unsigned)r, name);
    } else if (strcmp(step, "close") == 0) {
      say("close %u", (unsigned)FechaPorta());
    } else if (sscanf(step, "command:%u:%u", &address, &command) == 2) {
      say("command %d", (int)TransmiteComando((uint16_t)address, (uint16_t)command));
    } else if (sscanf(step, "receive:%u:%u", &address, &command) == 2) {
      static char text[2752];
      memset(text, 0, sizeof text);
      const int32_t r = RecebeDados((uint16_t)address, (uint16_t)command, text);
      say_text("receive", r, text);
    } else if (sscanf(step, "table:%u:%n", &address, &used) == 1 && used > 0) {
      const char* table = step + used;
      say("table %d", (int)TransmiteTabela((uint16_t)address, (uint16_t)strlen(table), table));
    } else if (strcmp(step, "selftest") == 0) {
      say("selftest %d", (int)TestaSerial());
    } else {
      say("unknown-step %s", step);
      return 64;
    }
  }
  return 0;
}
