"""Reads or writes Intel HEX with Debian's python3-intelhex, for comparison with hexa.

  read <file.hex>            prints "start <n>" (when set) and "seg <addr> <hex bytes>" lines
  write <runs.txt> <out.hex> reads "start <n>" / "seg <addr> <hex bytes>" lines and writes a file
Exit status 3 when the intelhex module is missing.
"""
import sys

try:
    from intelhex import IntelHex
except ImportError:
    sys.exit(3)


def read(path):
    ih = IntelHex()
    ih.loadhex(path)
    if ih.start_addr and "EIP" in ih.start_addr:
        print("start", ih.start_addr["EIP"])
    for begin, end in ih.segments():
        print("seg", begin, ih.tobinstr(start=begin, end=end - 1).hex())


def write(runs_path, out_path):
    ih = IntelHex()
    with open(runs_path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "start":
                ih.start_addr = {"EIP": int(parts[1])}
            elif parts[0] == "seg":
                ih.puts(int(parts[1]), bytes.fromhex(parts[2]))
    ih.write_hex_file(out_path)


if sys.argv[1] == "read":
    read(sys.argv[2])
else:
    write(sys.argv[2], sys.argv[3])
