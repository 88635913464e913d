"""Generators of large, checkable device output (numbered 64-byte lines, runs of one byte) for the simulated devices."""

# 64-byte lines: "0000001 " + filler + end of line. No '#', '>' or '<' so no
# prompt regex can match inside the payload by accident.
FILLER = b'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ012'
LINE = 64
assert 8 + len(FILLER) + 1 == LINE

# Lines are made 1000 at a time from a template whose counters read
# "PPPPnnn"; filling in the 4-digit prefix with bytes.replace runs at memcpy
# speed, where formatting every line in Python would dominate the server's time.
_BLOCK_LINES = 1000
_TEMPLATES = {}


def _template(eol):
    if eol not in _TEMPLATES:
        filler = FILLER[:LINE - 8 - len(eol)]
        _TEMPLATES[eol] = b''.join(b'PPPP%03d %s%s' % (n, filler, eol)
                                   for n in range(_BLOCK_LINES))
    return _TEMPLATES[eol]


def bigout_chunks(total, chunk_size, eol=b'\n'):
    """Yield exactly total bytes of numbered 64-byte lines ending in eol
    (the first line is numbered 0000001), about chunk_size bytes at a time."""
    template = _template(eol)
    blocks_per_chunk = max(1, chunk_size // len(template))
    skip = LINE  # the template starts at counter 0000000; output starts at 1
    remaining = total
    block = 0
    while remaining > 0:
        parts = []
        for _ in range(blocks_per_chunk):
            parts.append(template.replace(b'PPPP', b'%04d' % (block % 10000)))
            block += 1
        chunk = b''.join(parts)
        if skip:
            chunk = chunk[skip:]
            skip = 0
        if len(chunk) > remaining:
            chunk = chunk[:remaining]
        remaining -= len(chunk)
        yield chunk


def repeated_chunks(byte, total, chunk_size):
    """Yield total copies of one byte, chunk_size at a time."""
    block = byte * chunk_size
    remaining = total
    while remaining > 0:
        piece = block if remaining >= chunk_size else block[:remaining]
        remaining -= len(piece)
        yield piece
