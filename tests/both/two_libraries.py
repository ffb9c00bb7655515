"""One Python host, both libraries through ctypes, one process: the terminal
network through the quorvan_ names and the clock through the horvex_ names,
both libraries loaded globally as a host that also loads plugins does.
Arguments: the two library files and the project's version. The environment is that of
two_libraries.c. Exit code 0 when every step gave what it should."""
import ctypes
import sys

quorvan = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
horvex = ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
for f in (quorvan.quorvan_Version, horvex.horvex_Version):
    f.restype = ctypes.c_char_p
quorvan.quorvan_AbrePorta.argtypes = [ctypes.c_char_p, ctypes.c_uint16, ctypes.POINTER(ctypes.c_uint16)]
quorvan.quorvan_SendToTerm.argtypes = [ctypes.c_uint16, ctypes.c_char_p]
quorvan.quorvan_ReadFromTerm.argtypes = [ctypes.c_uint16, ctypes.c_char_p]
quorvan.quorvan_PumpMessages.argtypes = [ctypes.c_uint32]
horvex.horvex_AbrePorta.restype = ctypes.c_uint32
horvex.horvex_AbrePorta.argtypes = [ctypes.c_char_p]
horvex.horvex_TransmiteComando.argtypes = [ctypes.c_uint16, ctypes.c_uint16]
horvex.horvex_RecebeDados.argtypes = [ctypes.c_uint16, ctypes.c_uint16, ctypes.c_char_p]

failures = 0


def expect(what, got, wanted):
    global failures
    print("%s %s: %r (expected %r)" % ("ok  " if got == wanted else "FAIL", what, got, wanted))
    if got != wanted:
        failures += 1


def wait_for_report():
    text = ctypes.create_string_buffer(251)
    for _ in range(300):
        quorvan.quorvan_PumpMessages(50)
        if quorvan.quorvan_ReadFromTerm(0, text) > 0:
            return text.value
    return b""


version = sys.argv[3].encode()
expect("versions", (quorvan.quorvan_Version(), horvex.horvex_Version()), (version, version))
expect("quorvan_StartCom", quorvan.quorvan_StartCom(), 0)
expect("quorvan_NTerm", quorvan.quorvan_NTerm(), 2)
poll_list = (ctypes.c_uint16 * 2)(21, 22)
expect("quorvan_AbrePorta on the running engine", quorvan.quorvan_AbrePorta(b"COM3", 2, poll_list), 0)
expect("quorvan_SendToTerm", quorvan.quorvan_SendToTerm(0, b"hello from python"), 17)
expect("a terminal reported", wait_for_report() != b"", True)
port = ctypes.create_string_buffer(b"com1", 8)
expect("horvex_AbrePorta", horvex.horvex_AbrePorta(port), 0)
expect("the clock's port name upper-cased in place", port.value, b"COM1")
expect("horvex_TransmiteComando", horvex.horvex_TransmiteComando(1, 0x14), 0)
number = ctypes.create_string_buffer(7)
expect("horvex_RecebeDados (number)", horvex.horvex_RecebeDados(1, 10, number), 0)
expect("the clock's number", number.value, b"123456")
expect("quorvan_EndCom", quorvan.quorvan_EndCom(), 0)
expect("quorvan_EndCom again", quorvan.quorvan_EndCom(), 1)
print("both libraries served" if failures == 0 else "FAILED")
sys.exit(0 if failures == 0 else 1)
