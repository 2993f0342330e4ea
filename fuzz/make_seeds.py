#!/usr/bin/env python3
"""Writes the hand-made starting inputs of every fuzz target into
fuzz/corpus/<target>/seed-*.  Inputs the fuzzers found (crash-*, and any
other file put there) are left alone.  Run it again after changing a
target's input format."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MARK = b"\n--8<--\n"  # kPartMarker


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def parts(*ps):
    return MARK.join(ps)


# ---- handshake packets ---------------------------------------------------

def packed(y=1993, mo=6, d=15, h=14, mi=0, s=0):
    time = (h << 11) | (mi << 5) | (s // 2)
    date = ((y - 1980) << 9) | (mo << 5) | d
    return struct.pack("<HH", time, date)


def caller_packet(address=b"100/001", password=b"SECRET", version=2, mail_k=0, requests=()):
    p = bytes([248, version, 201, 7]) + address + bytes([len(password)]) + password
    p += struct.pack("<H", mail_k) + packed() + bytes([len(requests)])
    for r in requests:
        p += bytes([len(r)]) + r
    return p


def host_packet(address=b"100/002", version=2, mail_k=0):
    return bytes([251, version, 201, 7]) + address + struct.pack("<H", mail_k) + packed()


def seeds_caller_id():
    probe = bytes([254])
    write("caller_id", "accept-nothing-to-do", b"\x00" + probe + caller_packet() + bytes([251]))
    write("caller_id", "requests-and-mail", b"\x02" + probe +
          caller_packet(mail_k=5, requests=(b"NODELIST.ZIP", b"*.TXT", b"..\\CONFIG.SYS", b"")) + bytes([251]))
    write("caller_id", "wrong-password", b"\x00" + probe + caller_packet(password=b"GUESS") + bytes([255]))
    write("caller_id", "version-one", b"\x00" + probe + caller_packet(version=1, address=b"999/999") + bytes([255]))
    write("caller_id", "not-configured", b"\x00" + probe + caller_packet(address=b"100/009") + bytes([255]))
    write("caller_id", "empty-password-node", b"\x00" + probe + caller_packet(address=b"100/003", password=b"") +
          bytes([251]))
    write("caller_id", "caller-rejects", b"\x00" + probe + caller_packet() + bytes([252, 5]))
    write("caller_id", "kalevro", b"\x00abc\x16")
    write("caller_id", "silent-carrier-up", b"\xe0")
    write("caller_id", "no-listening", b"\x01" + caller_packet() + bytes([252, 4]))
    write("caller_id", "stops-halfway", b"\x00" + probe + caller_packet()[:12])
    write("caller_id", "control-chars", b"\x00" + probe + caller_packet(address=b"1\r\n0/\x1b[", password=b"") +
          bytes([251]))


def seeds_host_id():
    ack = bytes([249])
    write("host_id", "accept-nothing-to-do", b"\x00" + ack + host_packet())
    write("host_id", "accept-with-mail", b"\x02" + ack + host_packet(mail_k=7))
    write("host_id", "rejected-password", b"\x00" + ack + bytes([252, 2]))
    write("host_id", "rejected-unknown", b"\x00" + ack + bytes([252, 77]))
    write("host_id", "foreign", b"\x00" + bytes([6]))
    write("host_id", "old-version", b"\x00" + ack + host_packet(version=1, address=b"999/999") + bytes([255]))
    write("host_id", "wrong-address", b"\x00" + ack + host_packet(address=b"100/009") + bytes([255]))
    write("host_id", "noise-then-ack", b"\x00" + b"login: " + ack + b"\x01\x02" + host_packet())
    write("host_id", "silent-carrier-up", b"\xe0" + ack)


def seeds_modem_reply():
    ok = b"ATZ\r\r\nOK\r\n"
    write("modem_reply", "ok-connect", b"\x00" + parts(ok, b"ATDT555-1234\r\r\nRINGING\r\n\r\nCONNECT 2400\r\n"))
    write("modem_reply", "busy-then-connect", b"\x00" + parts(
        b"\r\nOK\r\n", b"\r\nBUSY\r\n", b"\r\nBUSY\r\n", b"\r\nCONNECT\r\n"))
    write("modem_reply", "no-ok", b"\x00" + parts(b"\r\nERROR\r\n", b"OK \r\n", b"0\r"))
    write("modem_reply", "late-ok", b"\x00" + parts(b"", b"\r\nOK", b"\r\n\r\nBUSY \r\n", b"RING\r\n"))
    write("modem_reply", "escape", b"\x01" + parts(ok))
    write("modem_reply", "eleven-busy", b"\x00" + parts(ok, *([b"\r\nBUSY\r\n"] * 11)))
    write("modem_reply", "no-line-feed", b"\x00" + parts(ok, b"CONNECT 9600\r"))


def seeds_virtual_modem():
    F = lambda n: bytes([0xEF + n])  # n quarter seconds pass
    write("virtual_modem", "commands", b"AT\rATE0V0Q0\rATS7=10S12=0\rATS7?\rATX4M0L3&C1&D2\rATZ\rAT&F\rA/")
    write("virtual_modem", "dial-and-escape", b"ATDT555\r" + b"hello" + F(8) + b"+++" + F(8) +
          b"ATO\r" + b"more" + F(8) + b"+++" + F(8) + b"ATH\r")
    write("virtual_modem", "busy-and-unknown", b"ATDT666-0000\rATDP123\rATD 127.0.0.1:1\r")
    write("virtual_modem", "far-end", b"ATDT555\r" + bytes([0xF9]) + b"data" + bytes([0xFA]) + F(4) + b"AT\r")
    write("virtual_modem", "dtr-drop", b"ATDT555\r" + b"x" + bytes([0xF8]) + b"AT\r")
    write("virtual_modem", "long-line", b"AT" + b"S" * 300 + b"\rAT\x08\x08T\r")
    write("virtual_modem", "dial-given-up", b"ATDT555\rX" + F(1) + b"AT\r")


def seeds_transfer_log():
    log = (b"h C:\\MAILOUT\\G0017077.123 1024 2400 cps\r\n"
           b"H C:\\MAILWORK\\G0003045.123 100 2400 cps\r\n"
           b"H C:\\MAILWORK\\NODELIST.ZIP 5000 2400 cps\r\n"
           b"L C:\\MAILWORK\\B0009045.123 0 carrier lost\r\n"
           b"e C:\\MAILOUT\\B0018077.123 0 aborted\r\n")
    write("transfer_log", "worked-example", parts(
        log, b"G0003045.123\nNODELIST.ZIP\nB0009045.123",
        b"G0003045.123", b"G0017077.123\nG1017077.123\nB0018077.123\nR0001077.123", b"NODELIST.ZIP"))
    write("transfer_log", "empty-log", b"")
    write("transfer_log", "odd-lines", parts(
        b"H 1234 5678\r\nH C:\\MAILWORK\\X.ZIP\r\nH C:\\MAILWORK\\G0ABC045.123 1\r\nx\r\n\x1a",
        b"G0ABC045.123\nX.ZIP", b"G0ABC045.123\nG0001045.123"))
    write("transfer_log", "sequence-runs-out", parts(
        b"H C:\\MAILWORK\\G0998045.123 1\r\nH C:\\MAILWORK\\G0999045.123 1\r\n",
        b"G0998045.123\nG0999045.123", b"G0998045.123\nG0999045.123"))
    write("transfer_log", "generations", parts(
        b"h C:\\MAILOUT\\G0017077.123 1\r\nh C:\\MAILOUT\\B0001077.123 1\r\nh C:\\MAILOUT\\FILE.ZIP 1\r\n",
        b"", b"", b"G0017077.123\nG1017077.123\nG2017077.123\nB0001077.123\nFILE.ZIP"))
    write("transfer_log", "next-name-in-mailwork", parts(
        b"H C:\\MAILWORK\\G0001045.123 1\r\nH C:\\MAILWORK\\G0002045.123 1\r\n",
        b"G0001045.123\nG0002045.123", b"G0001045.123"))
    write("transfer_log", "slashes", parts(
        b"H C:\\MAILWORK\\../G0017.123 1\r\nH C:\\X\\a/../B.TXT 1\r\nH D:/MAILWORK/C.TXT 1\r\n",
        b"B.TXT\nC.TXT", b"", b"", b""))


def seeds_config():
    cnf = b"1\r\n38400\r\nATZ\r\nATDT\r\nC:\r\n100/001\r\n100/002   555-0102         SECRET\r\n"
    write("config", "example", cnf)
    write("config", "empty", b"")
    write("config", "six-lines", b"2\n$2580\nAT&F\nATDP\nD:\n123/045")
    write("config", "trailing-empty", cnf + b"\r\n")
    write("config", "long-lines", b"  +4\n-1\n" + b"A" * 300 + b"\n\n" + b"X" * 9 + b"\n1234567890\n" +
          b"123/456" + b"9" * 100 + b"\n")
    write("config", "many-nodes", cnf + b"".join(b"100/%03d   555-%04d   PW%d\r\n" % (i, i, i) for i in range(105)))
    write("config", "ctrl-z", cnf + b"\x1a100/003\r\n")
    write("config", "bad-numbers", b"5\n65536\nATZ\nATDT\nC:\n100-001\n")


def seeds_request_lists():
    write("request_lists", "two-lists", parts(b"NODELIST.ZIP\r\n*.TXT\r\n", b"FILES.BBS"))
    write("request_lists", "empty", b"")
    write("request_lists", "long-names", b"NODELIST.ZIP.BACKUP\r\n" + b"Z" * 400 + b"\n\n\r\n")
    write("request_lists", "too-many", parts(b"".join(b"F%03d.ZIP\r\n" % i for i in range(80)),
                                             b"".join(b"G%03d.ZIP\r\n" % i for i in range(40))))
    write("request_lists", "ctrl-z", b"A.ZIP\x1aB.ZIP\r\n")
    # Four lists and what the transfer did: a cut file, one whole, a lost line.
    write("request_lists", "settle", parts(b"BIG.ZIP\r\nNEWS.TXT\r\n*.ARC\r\n", b"*.ZIP\r\n", b"", b"NEWS.TXT",
                                           b"LBIG.ZIP\nHNEWS.TXT\nHA.ZIP\n"))


def seeds_dos_match():
    for i, (p, n) in enumerate([(b"*.*", b"G0017077.123"), (b"G0???077.123", b"G0017077.123"),
                                (b"R0???077.123", b"r0001077.123"), (b"NODELIST.ZIP", b"nodelist.zip"),
                                (b"?", b"A"), (b"*", b"ABCDEFGH.XYZ"), (b"A*.B*", b"ABC.BCD"), (b"", b""),
                                (b"ABC.", b"ABC"), (b"..", b".."), (b"*.", b"NOEXT"),
                                (b"A?C.??", b"AB.C"), (b"\xe9*.*", b"\xe9T\xe9.\xe0")]):
        write("dos_match", "%02d" % i, p + b"\0" + n)


def seeds_text_to_int():
    for i, t in enumerate([b"  42", b"42 ", b"", b"-7", b"+", b"$1F", b"-$10", b"2147483648", b"-2147483648",
                           b"12a", b"$FFFFFFFF", b"$100000000", b"000000000000002147483647", b"$000000001",
                           b"- 5", b"$", b"-$", b"38400", b"\x00\x00\x00\x80\x05"]):
        write("text_to_int", "%02d" % i, t)


# ---- transfer program frames ----------------------------------------------

MAGIC = bytes([0x16, 0xA5, 0x5A, 0xC3])


def frame(ftype, payload=b"", seq=0, ack=0, sack=0, flags=0):
    h = MAGIC + struct.pack("<BBHIII", ftype, flags, len(payload), seq, ack, sack)
    h += struct.pack("<I", zlib.crc32(h))
    if payload:
        h += payload + struct.pack("<I", zlib.crc32(payload))
    return h


def msg(mtype, body):
    return struct.pack("<BH", mtype, len(body)) + body


def hello(nonce, peer, up=False):
    return struct.pack("<BBHIIIIIQ", 1, 1 if up else 0, 0, nonce, peer, 8192, 1 << 20, 0, 0)


def seeds_hslink_frames():
    data = b"file contents\r\n" * 20
    body = (msg(1, struct.pack("<IQQ", 1, len(data), 0) + bytes([8]) + b"TEST.TXT") +
            msg(2, struct.pack("<IQ", 1, 0) + data) +
            msg(3, struct.pack("<IQI", 1, len(data), zlib.crc32(data))) + msg(5, b""))
    stream = frame(1, hello(7, 0)) + frame(2, body, seq=0) + frame(3, ack=1) + frame(4)
    write("hslink_frames", "clean", b"\x3f" + stream)
    damaged = bytearray(stream)
    damaged[60] ^= 0x20
    write("hslink_frames", "damaged-and-garbage", b"\x00" + b"\x16\xa5garbage\x16" + bytes(damaged))
    write("hslink_frames", "short-hello", b"\x01" + frame(1, b"\x01\x00\x00"))
    write("hslink_frames", "names", b"\x10" + b"..\\..\\C:/autoexec.bat.very long name \x01\xff.Z IP")
    # The small messages of both halves: skip, result, resume with a
    # challenge and from with a proof.
    small = (msg(4, struct.pack("<I", 2)) + msg(6, struct.pack("<IBB", 1, 0, 8) + b"TEST.TXT") +
             msg(7, struct.pack("<IQI", 3, 4096, 0x12345678) + bytes(range(16))) +
             msg(8, struct.pack("<IQ", 3, 4096) + bytes(range(32, 64))))
    write("hslink_frames", "small-messages", b"\x3f" + frame(2, small, seq=1))


def seeds_hslink_engine():
    def action(kind, flags=0, fields=b""):
        return bytes([kind, flags]) + fields

    def hello_action(up=True):
        # max_payload (2), window (4)
        return action(1, 0x10 if up else 0, struct.pack("<HI", 8192, 1 << 20))

    def data_action(messages, flags=0):
        return action(2, flags, bytes([len(messages)]) + b"".join(messages))

    def m_file(fid, name, size=0):
        return bytes([0, fid]) + struct.pack("<HI", size, 0) + bytes([len(name)]) + name

    def m_data(data, wrong=False):
        return bytes([0x81 if wrong else 1]) + struct.pack("<H", len(data)) + data

    def m_end(wrong=False):
        return bytes([0x82 if wrong else 2])

    def m_done():
        return bytes([4])

    def m_result(fid, code, name=b""):
        return bytes([5, fid, code, len(name)]) + name

    up = hello_action()
    one_file = data_action([m_file(1, b"TEST.TXT", 300), m_data(b"x" * 300), m_end(), m_done()])
    results = data_action([m_result(1, 0, b"G0017077.123"), m_result(2, 0, b"README.TXT")])
    bye = action(4)
    write("hslink_engine", "whole-session", b"\x01" + up + one_file + action(7, 0, b"\xff\xff") +
          results + action(3) + bye + action(6, 0, b"\x10"))
    write("hslink_engine", "taken-names", b"\x00" + up + data_action(
        [m_file(1, b"nodelist.zip"), m_data(b"new"), m_end(), m_file(2, b"../G0001045.123"), m_data(b"pkt"),
         m_end(), m_done()]) + bye)
    write("hslink_engine", "variants", b"\x01" + up + data_action(
        [m_file(1, b"nodelist.zip"), m_data(b"new"), m_end(), m_file(2, b"G0001045.123"), m_data(b"pkt"),
         m_end(), m_done()]) + bye)
    write("hslink_engine", "bad-crc-and-offset", b"\x00" + up + data_action(
        [m_file(1, b"A.TXT"), m_data(b"abc"), m_end(wrong=True), m_file(2, b"B.TXT"), m_data(b"abc", wrong=True)]))
    write("hslink_engine", "out-of-order", b"\x00" + up +
          action(2, 0x80, struct.pack("<I", 1) + bytes([1]) + m_data(b"later")) +
          data_action([m_file(1, b"C.TXT"), m_data(b"first")]) + data_action([m_end(), m_done()]))
    write("hslink_engine", "damaged-and-repeated", b"\x00" + up + one_file + action(5, 0, b"\x20\x00\x01") +
          action(10) + action(8))
    write("hslink_engine", "never-up", b"\x00" + action(1, 0x20, struct.pack("<IHI", 99, 8192, 4096)) +
          action(6, 0, b"\xff") + action(0, 0, b"\x05hello"))


if __name__ == "__main__":
    seeds_caller_id()
    seeds_host_id()
    seeds_modem_reply()
    seeds_virtual_modem()
    seeds_transfer_log()
    seeds_config()
    seeds_request_lists()
    seeds_dos_match()
    seeds_text_to_int()
    seeds_hslink_frames()
    seeds_hslink_engine()
