#!/usr/bin/env python3
"""Writes the seed corpora of the serial, cbor, device and broker fuzz targets from real messages.

Usage: fuzz/make_seeds.py   (rewrites fuzz/{serial,cbor,device,broker}/corpus/*.bin)

The messages are the ones the amplifier sends: CBOR bodies with the keys of the service's
records, framed as the serial line carries them (length, message, CRC-16/XMODEM, base64 lines
behind their markers). The device seeds follow the input layout of fuzz/device/DeviceFuzz.cpp.
"""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# --- CBOR, definite lengths, shortest heads (as the codec writes it)


def head(major, arg):
    if arg < 24:
        return bytes([major << 5 | arg])
    for extra, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if arg < 1 << (8 * struct.calcsize(fmt)):
            return bytes([major << 5 | extra]) + struct.pack(fmt, arg)
    raise ValueError(arg)


def cbor(v):
    if isinstance(v, bool):
        return b"\xf5" if v else b"\xf4"
    if v is None:
        return b"\xf6"
    if isinstance(v, int):
        return head(0, v) if v >= 0 else head(1, -1 - v)
    if isinstance(v, (bytes, bytearray)):
        return head(2, len(v)) + bytes(v)
    if isinstance(v, str):
        b = v.encode()
        return head(3, len(b)) + b
    if isinstance(v, list):
        return head(4, len(v)) + b"".join(cbor(x) for x in v)
    if isinstance(v, dict):
        out = head(5, len(v))
        for k, x in v.items():
            out += (head(3, len(k)) + k) if isinstance(k, bytes) else cbor(k)
            out += cbor(x)
        return out
    raise TypeError(v)


GB_NAME = bytes.fromhex("D6F7B3A1BEB0")  # a scene name in the device's encoding

# (op, group, id, body) of responses as the device sends them.
RESPONSES = {
    "version": (1, 1, 0, {"ver": "AMP01", "rc": 0}),
    "sms_info": (1, 1, 1, {"rc": 0, "name": "AMP", "sw_ver": "1.2.3", "sw_crc": 0x1234ABCD,
                           "hw_ver": "B"}),
    "image_session": (1, 2, 0, {"session": 2, "rc": 0}),
    "image_data_read": (1, 2, 2, {"rc": 0, "data": bytes(range(64))}),
    "password_read": (1, 3, 2, {"data": b"1234", "rc": 0}),
    "log_show": (3, 65, 0, {"rc": 0, "data": b"\x01\x02"}),
    "tune_read": (1, 65, 1, {"rc": 0, "data": bytes((i * 7) & 0xFF for i in range(240)),
                             "len": 240, "max": 4096}),
    "tune_info": (1, 65, 2, {"rc": 0, "input": 16, "output": 12, "biquad": 10, "eqsize": 4096}),
    "tune_mode": (1, 65, 3, {"rc": 0, "name": GB_NAME, "crc": 0xBEEF}),
    "cliper": (1, 65, 5, {"rc": 0, "cliper": 3}),
    "refused": (3, 65, 8, {"rc": 5}),
    "negative_rc": (3, 65, 9, {"rc": -1}),
    "wrong_type": (1, 65, 1, {"rc": "0", "data": 7, "len": b"x", "max": None}),
    "huge_len": (1, 65, 1, {"rc": 0, "data": b"", "len": 0xFFFFFFFF, "max": 0xFFFFFFFFFFFFFFFF}),
}


def message(op, group, ident, body, seq=1):
    b = cbor(body)
    return struct.pack("<BBHHBB", op, 0, len(b), group, seq, ident) + b


def crc16_xmodem(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame_lines(msg, crc=None, eol=b"\n"):
    crc = crc16_xmodem(msg) if crc is None else crc
    text = base64.b64encode(struct.pack("<H", len(msg) + 2) + msg + struct.pack("<H", crc))
    out = b""
    for i in range(0, len(text), 124):
        out += (b"\x09\x06" if i == 0 else b"\x14\x04") + text[i:i + 124] + eol
    return out


# --- device input layout (fuzz/device/DeviceFuzz.cpp)


def d_int(v):
    if v == 0:
        return b"\x00"
    if 0 < v < 256:
        return bytes([1, v])
    return b"\x03" + struct.pack("<q", v)


def d_text(b):
    b = b.encode() if isinstance(b, str) else b
    return bytes([len(b)]) + b


def d_bytes(b):
    return b"\x02" + struct.pack("<H", len(b)) + b


def answer(*fields):
    """A response of the right record, every field given a value of its kind, no extra key."""
    out = b"\x07"
    for f in fields:
        out += b"\x03" + f
    return out + b"\x01"


OK = answer(d_int(0))  # a record whose only field is rc
SILENT = b"\x00"


def write(directory, name, data):
    path = os.path.join(HERE, directory, "corpus", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    for name, (op, group, ident, body) in RESPONSES.items():
        write("cbor", name + ".bin", cbor(body))

    v = message(*RESPONSES["version"])
    t = message(*RESPONSES["tune_read"], seq=9)
    write("serial", "version_whole_reads.bin", b"\x00" + frame_lines(v))
    write("serial", "tune_read_two_lines.bin", b"\x05" + frame_lines(t))
    write("serial", "console_then_frame_crlf.bin",
          b"\x03boot ok\r\nAMP ready\r\n" + frame_lines(v, eol=b"\r\n"))
    write("serial", "crc_error_then_good.bin",
          b"\x07" + frame_lines(t, crc=0x1234) + frame_lines(v))
    write("serial", "device_log.bin",
          b"\x02" + frame_lines(struct.pack("<BBHHBB", 2, 0, 6, 67, 0, 0) + b"hello!"))
    write("serial", "password_byte_by_byte.bin",
          b"\x01" + frame_lines(message(*RESPONSES["password_read"])))
    write("serial", "bad_base64.bin", b"\x04\x09\x06AAA*\n" + frame_lines(v))

    tune_read = answer(d_int(0), d_bytes(bytes(range(240))), d_int(240), d_int(4096))
    tune_info = answer(d_int(0), d_int(16), d_int(12), d_int(10), d_int(4096))
    tune_mode = answer(d_int(0), d_text(GB_NAME), d_int(0xBEEF))
    write("device", "sms_info.bin", bytes([14]) + answer(
        d_int(0), d_text("AMP"), d_text("1.2.3"), d_int(0x1234), d_text("B")))
    write("device", "preset_list_gb18030.bin", bytes([39]) + tune_mode * 6)
    write("device", "eq_read_huge_len.bin", bytes([37, 0, 8]) + answer(
        d_int(0), d_bytes(b"\x01" * 8), d_int(0xFFFFFFFF), d_int(0xFFFFFFFF)))
    write("device", "call_preset.bin", bytes([0]) + tune_info + tune_read * 4)
    write("device", "scene_read.bin", bytes([24]) + tune_info + tune_read * 2 + tune_mode * 6 +
          (OK + tune_read * 2) * 6 + bytes([25, 26, 27]))
    write("device", "firmware_update.bin", bytes([11]) + OK + answer(d_int(2), d_int(0)) +
          OK * 2 + OK * 3 + OK + answer(d_int(1), d_int(0)) + bytes([12, 13]))
    write("device", "refusals_and_silence.bin",
          bytes([18, 1]) + answer(d_int(5)) + bytes([19]) + SILENT * 2 + bytes([15, 0, 4]) +
          b"\x01" + bytes([16, 0, 4]) + answer(d_bytes(b"1234"), d_int(0)))
    write("device", "gain_and_mixer.bin", bytes([32, 3]) + tune_read + bytes([33, 3]) +
          OK + bytes([34, 0]) + OK + bytes([35, 1]) + OK)
    write("device", "late_and_duplicate.bin", bytes([41]) + b"\x02" + answer(d_int(0), d_int(3))[1:] +
          bytes([41]) + b"\x03" + answer(d_int(0), d_int(3))[1:])
    broker_seeds()


# --- broker input layout (fuzz/broker/BrokerSessionsFuzz.cpp): MQTT 3.1.1 packets


def mqtt_len(n):
    out = b""
    while True:
        b = n % 128
        n //= 128
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def pkt(first, body):
    return bytes([first]) + mqtt_len(len(body)) + body


def mstr(t):
    return struct.pack(">H", len(t)) + t


def subscribe(pid, *filters):
    return pkt(0x82, struct.pack(">H", pid) + b"".join(mstr(f) + bytes([q]) for f, q in filters))


def publish(topic, payload, qos=0, pid=0, retain=False):
    first = 0x30 | (qos << 1) | (1 if retain else 0)
    return pkt(first, mstr(topic) + (struct.pack(">H", pid) if qos else b"") + payload)


def ack(kind, pid):
    return pkt(kind, struct.pack(">H", pid))


PUBACK, PUBREC, PUBREL, PUBCOMP = 0x40, 0x50, 0x62, 0x70
PING, DISCONNECT = pkt(0xC0, b""), pkt(0xE0, b"")


def chunks(conn, data):
    out = b""
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        out += bytes([conn, len(part)]) + part
    return out


def broker_seeds():
    # Three clients: one subscribes to a wildcard, one persistent client to a topic, one
    # publishes at every QoS, a retained message included, and completes its handshakes.
    write("broker", "three_clients_all_qos.bin",
          bytes([1, 0x01, 0x15, 0x21]) +
          chunks(0, subscribe(1, (b"a/#", 1))) + chunks(1, subscribe(2, (b"a/b", 2))) +
          chunks(2, publish(b"a/b", b"hi", 1, 7)) + chunks(2, publish(b"a/c", b"x" * 40, 2, 8)) +
          chunks(2, ack(PUBREL, 8)) + chunks(0, ack(PUBACK, 1)) +
          chunks(1, ack(PUBREC, 1) + ack(PUBCOMP, 1)) +
          chunks(2, publish(b"a/r", b"kept", 1, 9, retain=True)) + chunks(1, DISCONNECT) +
          chunks(0, subscribe(3, (b"a/r", 0))) + chunks(0, PING))
    # Two connections with the same persistent client id: the second takes the session over
    # while the first still publishes.
    write("broker", "take_over.bin",
          bytes([0, 0x15, 0x15]) + chunks(0, subscribe(1, (b"t/+", 1))) +
          chunks(1, publish(b"t/x", b"1", 1, 1)) + chunks(0, publish(b"t/y", b"2", 1, 2)) +
          chunks(1, subscribe(2, (b"#", 2))))
    # A client with a retained will sends garbage and is dropped; another watches the will.
    write("broker", "will_on_garbage.bin",
          bytes([0, 0xC1, 0x21]) + chunks(1, subscribe(1, (b"w/#", 1))) +
          chunks(0, b"\xff\xff\xff\xff\x7f"))
    # Clients that write CONNECT themselves: one whole with a ping, one cut in the middle.
    connect = pkt(0x10, mstr(b"MQTT") + bytes([4, 2]) + struct.pack(">H", 30) + mstr(b"raw"))
    write("broker", "raw_connects.bin",
          bytes([0, 0x00, 0x00]) + chunks(0, connect + PING) + chunks(1, connect[:7]))


if __name__ == "__main__":
    main()
