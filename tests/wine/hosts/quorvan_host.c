/* SPDX-License-Identifier: MIT */
/* A host of the terminal network driver, as a Windows program written in C
 * loads it: by name, through its plain exports. Usage:
 *
 *   quorvan_host <library folder> serve [text]   start, post text to slot 0,
 *       report what slot 0 delivers, until "stop"; then stop the engine
 *   quorvan_host <library folder> watchdog       start, suspend after 1 s and
 *       leave the restart to the watchdog, until "stop"
 *   quorvan_host <library folder> fault          SendToTerm with a bad pointer
 *   quorvan_host <library folder> second         a second process beside a
 *       running engine: what it sees and what its calls do
 *   quorvan_host <library folder> idle           start and run the message loop
 *       with nothing else to do until "stop"
 *   quorvan_host <library folder> refusals       calls the library refuses
 *   quorvan_host <library folder> leave          start, run until "stop", and
 *       end the process with the engine still running (no EndCom)
 *   quorvan_host <library folder> box-exit [ms]  an over-long text, whose
 *       warning box the handler shows from the box's thread, and the end of
 *       main ms later (at once by default), the box maybe still open
 *   quorvan_host <library folder> unload N       N times: load, start, pump,
 *       stop and free the library; then whether it is still loaded and
 *       whether its file can be renamed
 *   quorvan_host <library folder> unanswered <clock library folder>
 *       (Windows) start; a thread of its own takes a request with LePorta,
 *       never answers it and stays alive; then EndCom (timed), FreeLibrary,
 *       whether the driver is still loaded, and the clock library's
 *       AbrePorta on COM2 (timed)
 *
 * The watchdog is a timer of the thread that called StartCom, so every
 * scenario that starts the engine runs the thread's message loop. */
#include "tests/wine/hosts/host.h"

typedef int32_t(HOST_CALL* int_fn)(void);
typedef int32_t(HOST_CALL* abre_fn)(const char*, uint16_t, const uint16_t*);
typedef int32_t(HOST_CALL* send_fn)(uint16_t, const char*);
typedef int32_t(HOST_CALL* read_fn)(uint16_t, char*);
typedef int32_t(HOST_CALL* pump_fn)(uint32_t);
typedef int32_t(HOST_CALL* box_fn)(const char*, const char*, uint32_t);
typedef void(HOST_CALL* set_box_fn)(box_fn);

static struct {
  int_fn StartCom, EndCom, Suspende, NTerm;
  abre_fn AbrePorta;
  send_fn SendToTerm;
  read_fn ReadFromTerm;
  pump_fn PumpMessages;
  set_box_fn SetMessageBoxHandler;
} q;

static volatile long boxes_shown;

/* Boxes are reported instead of shown: nobody is there to close them. CR and
 * LF go out as \r and \n, so that a box is one line. */
static int32_t HOST_CALL report_box(const char* text, const char* caption, uint32_t style) {
  char out[1024];
  size_t n = 0;
  for (const char* p = text ? text : ""; *p != '\0' && n + 3 < sizeof out; ++p) {
    if (*p == '\r' || *p == '\n') {
      out[n++] = '\\';
      out[n++] = *p == '\r' ? 'r' : 'n';
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  say("box %s|%s|%u", caption ? caption : "", out, (unsigned)style);
  ++boxes_shown;
  return 1;
}

/* --- the message loop ------------------------------------------------------ */

typedef int (*tick_fn)(void); /* nonzero ends the loop */
static tick_fn loop_tick;

#ifdef _WIN32
static void CALLBACK on_tick(HWND window, UINT message, UINT_PTR id, DWORD time) {
  (void)window; (void)message; (void)id; (void)time;
  if (loop_tick()) PostQuitMessage(0);
}
#endif

/* Runs the calling thread's messages, the engine's watchdog among them, and
 * calls tick about every tick_ms until it asks to end. */
static void run_loop(tick_fn tick, unsigned tick_ms) {
  loop_tick = tick;
#ifdef _WIN32
  const UINT_PTR timer = SetTimer(NULL, 0, tick_ms, on_tick);
  MSG msg;
  while (GetMessageA(&msg, NULL, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  KillTimer(NULL, timer);
#else
  for (;;) {
    q.PumpMessages(tick_ms);
    if (tick()) break;
  }
#endif
}

/* --- scenarios ------------------------------------------------------------- */

static char last_from_term[251];

/* Reports a text of slot 0 once, when it changes. */
static int report_texts(void) {
  char text[251];
  memset(text, 0, sizeof text);
  const int32_t n = q.ReadFromTerm(0, text);
  if (n > 0 && strcmp(text, last_from_term) != 0) {
    memcpy(last_from_term, text, sizeof text);
    say("from-term %d %s", (int)n, text);
  }
  return stop_requested();
}

static int serve(const char* text) {
  say("start %d", (int)q.StartCom());
  say("nterm %d", (int)q.NTerm());
  if (text != NULL) say("posted %d", (int)q.SendToTerm(0, text));
  run_loop(report_texts, 20);
  say("end %d", (int)q.EndCom());
  return 0;
}

static uint64_t started_at;
static int suspended;

static int suspend_once(void) {
  if (!suspended && now_ms() - started_at >= 1000) {
    suspended = 1;
    say("suspended %d", (int)q.Suspende());
  }
  return stop_requested();
}

static int watchdog(void) {
  say("start %d", (int)q.StartCom());
  started_at = now_ms();
  run_loop(suspend_once, 20);
  say("end %d", (int)q.EndCom());
  return 0;
}

static int idle(void) {
  say("start %d", (int)q.StartCom());
  run_loop(stop_requested, 250);
  say("end %d", (int)q.EndCom());
  return 0;
}

static int leave(void) {
  say("start %d", (int)q.StartCom());
  run_loop(stop_requested, 20);
  say("leaving");
  return 0;
}

static int refusals(void) {
  char text[252];
  memset(text, 'x', 251);
  text[251] = '\0';
  const uint16_t list[] = {5};
  char read_back[251] = {0};
  say("end %d", (int)q.EndCom());
  say("suspend %d", (int)q.Suspende());
  say("nterm %d", (int)q.NTerm());
  say("open-null-name %d", (int)q.AbrePorta(NULL, 1, list));
  say("open-null-list %d", (int)q.AbrePorta("COM1", 1, NULL));
  say("send-slot-32 %d", (int)q.SendToTerm(32, "x"));
  say("read-slot-32 %d", (int)q.ReadFromTerm(32, read_back));
  say("send-251 %d", (int)q.SendToTerm(0, text));
  say("send-250 %d", (int)q.SendToTerm(0, text + 1));
  /* The warning box comes from a thread of its own. */
  const uint64_t until = now_ms() + 5000;
  while (boxes_shown == 0 && now_ms() < until) pause_ms(10);
  return 0;
}

static int fault(void) {
  /* Not a text: the address of nothing. */
  say("returned %d", (int)q.SendToTerm(0, (const char*)(uintptr_t)16));
  return 0;
}

static int second(void) {
  say("nterm %d", (int)q.NTerm());
  const uint16_t list[] = {5};
  say("open %d", (int)q.AbrePorta("COM1", 1, list));
  say("nterm %d", (int)q.NTerm());
  say("suspend %d", (int)q.Suspende());
  say("end %d", (int)q.EndCom());
  say("start %d", (int)q.StartCom());
  say("end %d", (int)q.EndCom());
  return 0;
}

static int box_exit(int wait_ms) {
  char text[252];
  memset(text, 'x', 251);
  text[251] = '\0';
  say("send-251 %d", (int)q.SendToTerm(0, text));
  pause_ms((unsigned)wait_ms);
  return 0;
}

#ifdef _WIN32
#define LIBRARY_FILE "quorvan.dll"
#else
#define LIBRARY_FILE "libquorvan.so"
#endif

/* Each cycle as a host that loads the driver for a while and lets go of it
 * again; the engine's watchdog timer is this thread's. */
static int unload(const char* dir, int cycles) {
  for (int i = 0; i < cycles; ++i) {
    host_library lib = load_library(dir, "quorvan");
    int_fn start = (int_fn)export_of(lib, "StartCom"), end = (int_fn)export_of(lib, "EndCom");
    pump_fn pump = (pump_fn)export_of(lib, "PumpMessages");
    const int32_t started = start();
    const uint64_t until = now_ms() + 150;
    while (now_ms() < until) pump(20);
    const int32_t ended = end();
    if (started != 0 || ended != 0) say("cycle %d start %d end %d", i, (int)started, (int)ended);
#ifdef _WIN32
    FreeLibrary(lib);
#else
    dlclose(lib);
#endif
  }
  char path[1024], moved[1040];
#ifdef _WIN32
  snprintf(path, sizeof path, "%s\\%s", dir, LIBRARY_FILE);
  say("loaded %d", GetModuleHandleA(LIBRARY_FILE) != NULL);
  snprintf(moved, sizeof moved, "%s.moved", path);
  const int renamed = MoveFileA(path, moved) != 0;
  if (renamed) MoveFileA(moved, path);
#else
  snprintf(path, sizeof path, "%s/%s", dir, LIBRARY_FILE);
  void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  say("loaded %d", still != NULL);
  if (still != NULL) dlclose(still);
  snprintf(moved, sizeof moved, "%s.moved", path);
  const int renamed = rename(path, moved) == 0;
  if (renamed) rename(moved, path);
#endif
  say("renamed %d", renamed);
  return 0;
}

#ifdef _WIN32
typedef int32_t(HOST_CALL* le_porta_fn)(uint16_t*, uint8_t*, uint8_t*, uint16_t*, uint32_t);
typedef uint32_t(HOST_CALL* clock_open_fn)(char*);
typedef uint32_t(HOST_CALL* clock_close_fn)(void);

static le_porta_fn le_porta;
static volatile LONG taken = -1;  /* LePorta's result once a frame came */
static HANDLE let_go;             /* set when the taking thread may end */

static DWORD WINAPI take_and_keep(LPVOID unused) {
  (void)unused;
  uint16_t address = 0, length = 0;
  uint8_t command = 0, data[300];
  const uint64_t until = now_ms() + 20000;
  int32_t r = 1;
  while (r != 0 && now_ms() < until) r = le_porta(&address, data, &command, &length, 500);
  InterlockedExchange(&taken, r);
  /* Alive, and outside the driver, until the host is done. */
  WaitForSingleObject(let_go, INFINITE);
  return 0;
}

static int unanswered(const char* dir, const char* clock_dir) {
  host_library lib = load_library(dir, "quorvan");
  int_fn start = (int_fn)export_of(lib, "StartCom"), end = (int_fn)export_of(lib, "EndCom");
  pump_fn pump = (pump_fn)export_of(lib, "PumpMessages");
  le_porta = (le_porta_fn)export_of(lib, "LePorta");
  ((set_box_fn)export_of(lib, "SetMessageBoxHandler"))(report_box);
  say("start %d", (int)start());
  let_go = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE taker = CreateThread(NULL, 0, take_and_keep, NULL, 0, NULL);
  while (InterlockedCompareExchange(&taken, -1, -1) == -1) pump(20);
  say("taken %d", (int)taken);
  const uint64_t before_end = now_ms();
  const int32_t ended = end();
  say("end %d %u", (int)ended, (unsigned)(now_ms() - before_end));
  FreeLibrary(lib);
  say("loaded %d", GetModuleHandleA("quorvan.dll") != NULL);

  host_library clock = load_library(clock_dir, "horvex");
  clock_open_fn clock_open = (clock_open_fn)export_of(clock, "AbrePorta");
  clock_close_fn clock_close = (clock_close_fn)export_of(clock, "FechaPorta");
  ((set_box_fn)export_of(clock, "SetMessageBoxHandler"))(report_box);
  char name[8] = "COM2";
  const uint64_t before_open = now_ms();
  const uint32_t opened = clock_open(name);
  say("horvex-open %u %u", (unsigned)opened, (unsigned)(now_ms() - before_open));
  say("horvex-close %u", (unsigned)clock_close());
  FreeLibrary(clock);

  SetEvent(let_go);
  WaitForSingleObject(taker, 5000);
  CloseHandle(taker);
  CloseHandle(let_go);
  return 0;
}
#endif

int main(int argc, char** argv) {
  host_init();
  if (argc > 3 && strcmp(argv[2], "unload") == 0) return unload(argv[1], atoi(argv[3]));
#ifdef _WIN32
  if (argc > 3 && strcmp(argv[2], "unanswered") == 0) return unanswered(argv[1], argv[3]);
#endif
  if (argc < 3) {
    fprintf(stderr, "usage: quorvan_host <library folder> serve|watchdog|fault|second|idle|refusals|leave|box-exit|unload|unanswered [text|cycles|folder]\n");
    return 64;
  }
  host_library lib = load_library(argv[1], "quorvan");
  q.StartCom = (int_fn)export_of(lib, "StartCom");
  q.EndCom = (int_fn)export_of(lib, "EndCom");
  q.Suspende = (int_fn)export_of(lib, "Suspende");
  q.NTerm = (int_fn)export_of(lib, "NTerm");
  q.AbrePorta = (abre_fn)export_of(lib, "AbrePorta");
  q.SendToTerm = (send_fn)export_of(lib, "SendToTerm");
  q.ReadFromTerm = (read_fn)export_of(lib, "ReadFromTerm");
  q.PumpMessages = (pump_fn)export_of(lib, "PumpMessages");
  q.SetMessageBoxHandler = (set_box_fn)export_of(lib, "SetMessageBoxHandler");
  q.SetMessageBoxHandler(report_box);

  const char* scenario = argv[2];
  if (strcmp(scenario, "serve") == 0) return serve(argc > 3 ? argv[3] : NULL);
  if (strcmp(scenario, "watchdog") == 0) return watchdog();
  if (strcmp(scenario, "fault") == 0) return fault();
  if (strcmp(scenario, "second") == 0) return second();
  if (strcmp(scenario, "leave") == 0) return leave();
  if (strcmp(scenario, "idle") == 0) return idle();
  if (strcmp(scenario, "refusals") == 0) return refusals();
  if (strcmp(scenario, "box-exit") == 0) return box_exit(argc > 3 ? atoi(argv[3]) : 0);
  fprintf(stderr, "unknown scenario %s\n", scenario);
  return 64;
}
