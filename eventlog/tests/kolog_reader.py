#!/usr/bin/env python3
"""Independent reader of the event-log files, for cross-checking the library.

  kolog_reader.py syslog FILE   every record of a system or security log,
                                 oldest first, as `kologtool dump` prints them
  kolog_reader.py ext FILE      the unread records of an extension log, in
                                 reading order, as `kologtool ext ... dump`
"""
import sys

WS = b" \t\r\n\v\f"
HEX = b"0123456789abcdefABCDEF"


def escape(raw):
    out = []
    for c in raw:
        if c == 0x5C:
            out.append("\\\\")
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        else:
            out.append("\\x%02x" % c)
    return "".join(out)


def read_hex(buf, pos):
    while pos < len(buf) and buf[pos] in WS:
        pos += 1
    start = pos
    while pos < len(buf) and buf[pos] in HEX:
        pos += 1
    if pos == start:
        raise ValueError("no number at %d" % start)
    return int(buf[start:pos], 16), pos


def read_to_tab(buf, pos, keep):
    end = buf.index(b"\t", pos)
    return buf[pos:end][:keep], end + 1


def syslog(buf):
    fields = []
    pos = 0
    for _ in range(7):
        value, pos = read_hex(buf, pos)
        fields.append(value)
    _index, _max_size, gap, count, oldest, last, _max_age = fields
    # Where each slot's record starts: records follow one another from 72; the
    # gap lies in front of the oldest slot of a wrapped file.
    starts = []
    running = 72
    for slot in range(count):
        if slot != 0 and slot == oldest:
            running += gap
        while buf[running] in WS:
            running += 1
        starts.append(running)
        length, _ = read_hex(buf, running)
        running += length
    lines = []
    first = last - count + 1
    for k in range(count):
        number = first + k
        slot = (k + oldest) % count
        pos = starts[slot]
        values = []
        for _ in range(6):
            value, pos = read_hex(buf, pos)
            values.append(value)
        _length, time, event_id, category, severity, data_length = values
        pos += 1  # the TAB behind the data length
        text, pos = read_to_tab(buf, pos, 1024)
        source, pos = read_to_tab(buf, pos, 32)
        data = buf[pos:pos + data_length]
        lines.append("%d\t%016x\t%08x\t%08x\t%08x\t%s\t%s\t%s\n" % (
            number, time, event_id, category, severity, escape(source), escape(text), data.hex()))
    return "".join(lines)


def record_at(buf, pos):
    """Length of the record line at pos, 0 when none starts there."""
    head = buf[pos:pos + 9]
    if len(head) != 9 or head[8] != 0x09 or any(c not in HEX for c in head[:8]):
        return 0
    line = int(head[:8], 16) + 1
    if line < 71 or pos + line > len(buf) or buf[pos + line - 2:pos + line] != b"\r\n":
        return 0
    return line


def ext(buf):
    fields = []
    pos = 0
    for _ in range(6):
        value, pos = read_hex(buf, pos)
        fields.append(value)
    if buf[pos:pos + 2] == b"\r\n":
        pos += 2
    _max_size, _free, count, last_read, last_written, _age = fields
    last_read = -1 if last_read == 0xFFFFFFFF else last_read
    last_written = -1 if last_written == 0xFFFFFFFF else last_written
    # Record lines found by their length fields; blanks and damaged bytes
    # between them are passed over.
    found = []
    while pos < len(buf):
        if buf[pos] in WS:
            pos += 1
            continue
        line = record_at(buf, pos)
        if line:
            found.append((pos, line))
            pos += line
        else:
            nxt = buf.find(b"\r\n", pos)
            if nxt < 0:
                break
            pos = nxt + 2
    # Entries 0 .. last written are the first records; the later entries the
    # last records of the file.
    entries = [None] * count
    front = last_written + 1
    for i in range(front):
        entries[i] = found[i]
    rest = found[front:]
    for i in range(count - 1, front - 1, -1):
        entries[i] = rest.pop() if rest else None
    if last_read < last_written:
        order = list(range(last_read + 1, last_written + 1))
    elif last_written < last_read:
        order = list(range(last_read + 1, count)) + list(range(0, last_written + 1))
    else:
        order = []
    lines = []
    for i in order:
        if entries[i] is None:
            continue
        start, length = entries[i]
        rec = buf[start:start + length]
        written = int(rec[9:25], 16)
        time1 = int(rec[26:42], 16)
        time2 = int(rec[43:59], 16)
        kind = int(rec[60:68], 16)
        data = rec[69:length - 2]
        lines.append("%d\t%016x\t%016x\t%016x\t%08x\t%s\n" % (i, written, time1, time2, kind, data.hex()))
    return "".join(lines)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("syslog", "ext"):
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[2], "rb") as f:
        buf = f.read()
    sys.stdout.write(syslog(buf) if sys.argv[1] == "syslog" else ext(buf))
    return 0


if __name__ == "__main__":
    sys.exit(main())
