/* SPDX-License-Identifier: MIT */
/* How quorvan's exports are declared, on every system: QUORVAN_API marks an
 * export (default visibility on Linux; on Windows __declspec(dllexport) while
 * quorvan.dll itself is built, __declspec(dllimport) for its users) and
 * QUORVAN_CALL is its calling convention (__stdcall on Windows, where the
 * DLL exports the names undecorated: StartCom and quorvan_StartCom, not
 * StartCom@0). */
#ifndef QUORVAN_API_H
#define QUORVAN_API_H

#if defined(_WIN32)
#if defined(QUORVAN_BUILD)
#define QUORVAN_API __declspec(dllexport)
#else
#define QUORVAN_API __declspec(dllimport)
#endif
#define QUORVAN_CALL __stdcall
#elif defined(__GNUC__)
#define QUORVAN_API __attribute__((visibility("default")))
#define QUORVAN_CALL
#else
#define QUORVAN_API
#define QUORVAN_CALL
#endif

#endif
