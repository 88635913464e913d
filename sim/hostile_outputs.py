"""What the hostile device (sim/hostile.py) prints, made the same way here for the tests to compare with (stdlib only)."""

import random

BIG_OUTPUT = 1 << 20

# reset-mid-output: the first part leaves a client's 2 MiB receive window
# just short of the point where libssh2 sends a window adjustment (a quarter
# used, less one read of 4095 bytes); with the rest it is past that point.
RESET_FIRST = 480 * 1024
RESET_REST = 48 * 1024


def bad_utf8():
    """Text a broken device might print, none of it valid UTF-8 past 'bad '."""
    return (b'bad \xff\xfe stray \x80\xbf overlong \xc0\xaf \xe0\x80\xaf surrogate \xed\xa0\x80 '
            b'truncated \xe2\x82 \xf0\x9f\x98 too big \xf4\x90\x80\x80 latin-1 caf\xe9\r\n')


def escape_flood(size, seed=7):
    """At least `size` bytes of terminal control traffic (never the text "hostile#"), ending with a 32 KiB line
    that is rubbed out again."""
    rng = random.Random(seed)
    pieces = [
        lambda: b'\x1b[%d;%dm' % (rng.randrange(108), rng.randrange(108)),        # colours
        lambda: b'\x1b[%d;%dH' % (rng.randrange(1, 200), rng.randrange(1, 200)),  # cursor
        lambda: b'\x1b[2J\x1b[H\x1b[K\x1b[?25l\x1b[?2004h',                       # clear, hide, paste
        lambda: b'\x1b]0;title %d\x07' % rng.randrange(10 ** 6),                   # window title
        lambda: b'\x1b]2;' + b'T' * rng.randrange(1, 3000) + b'\x1b\\',            # long title, ST
        lambda: b'\x1b(B\x1b)0\x1b=\x1b>\x1b7\x1b8\x1bM\x1bc',                     # charsets, keypad
        lambda: b'\x1b[' + b'9' * rng.randrange(1, 5000) + b'm',                   # endless parameter
        lambda: b'w' * 2000 + b'\x08' * 2000,                                      # typed, then rubbed out
        lambda: b'line\r' * rng.randrange(1, 200) + b'\r\n',                       # carriage returns
        lambda: b'\x1b]0;unterminated ' + b'u' * rng.randrange(1, 2000),           # OSC never ended
        lambda: b'\x1b[',                                                           # CSI cut short
        lambda: b'\x00\x07\x0e\x0f\x7f',                                           # NUL, bell, shifts, DEL
        lambda: b'text \xe2\x9c\x93 ok\r\n',
    ]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(pieces)()
    return bytes(out) + b'r' * 32768 + b'\x08' * 32768


def lines(size):
    """Exactly `size` bytes of numbered 64-byte lines."""
    out = bytearray()
    n = 0
    while len(out) < size:
        n += 1
        out += (b'%07d ' % n) + b'abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstu\r\n'
    return bytes(out[:size])
