/* SPDX-License-Identifier: MIT */
/* A host program as a user writes it against the installed library: start,
 * pump, post a text, read a report, stop. Exit 0 once a terminal's report
 * arrived. */
#include <quorvan.h>
#include <stdio.h>

int main(void) {
    if (StartCom() != 0) {
        fprintf(stderr, "StartCom failed\n");
        return 1;
    }
    SendToTerm(0, "hello from the host");
    for (int i = 0; i < 300; ++i) {
        char text[251];
        PumpMessages(50);
        if (ReadFromTerm(0, text) > 0) {
            printf("terminal in slot 0 reported: %s (terminals: %d)\n", text, NTerm());
            EndCom();
            return 0;
        }
    }
    EndCom();
    fprintf(stderr, "no report within 15 s\n");
    return 1;
}
