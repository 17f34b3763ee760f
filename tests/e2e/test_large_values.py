"""A printed value large enough to be escaped in pieces goes out framed as the one write it is:
the chunks of the page are those the 2,048-byte body buffer makes of its writes (each text between
actions and each printed value being one write), for values through the script string, HTML text,
attribute and URL escaping, after a buffer holding a few bytes, nearly full or empty."""

import unittest

import harness
from harness import normalize

WIDTH = 70000
BUFFER = 2048


def chunks_by_rule(writes):
    """The chunk sizes the buffering rule makes of writes of these sizes: a write that fits the
    free space is copied; one that does not tops up a buffer holding bytes and passes it on, and
    its rest is treated the same way; a rest that does not fit an empty buffer passes on whole."""
    chunks, held = [], 0
    for n in writes:
        while n > BUFFER - held:
            if held == 0:
                chunks.append(n)
                n = 0
                break
            n -= BUFFER - held
            chunks.append(BUFFER)
            held = 0
        held += n
    if held:
        chunks.append(held)
    return chunks


# Each row: the text before the value, the printed characters (padded with spaces to WIDTH), the
# text after it, and the value as the escaping turns it out.
ROWS = [
    ("script string", b"<script>var s = '", "<>", b"';</script>",
     b" " * (WIDTH - 2) + b"\\u003c\\u003e"),
    ("html text", b"<p>", "<&>", b"</p>", b" " * (WIDTH - 3) + b"&lt;&amp;&gt;"),
    ("quoted attribute", b"<p title=\"", "\"'", b"\">", b" " * (WIDTH - 2) + b"&#34;&#39;"),
    ("url in an attribute", b"<a href=\"/", "&b", b"\">", b"%20" * (WIDTH - 2) + b"&amp;b"),
    ("html text, buffer nearly full", b"<p>" + b"a" * 2040, "<", b"</p>", b" " * (WIDTH - 1) + b"&lt;"),
    ("html text, buffer empty", b"", "<", b"<p>", b" " * (WIDTH - 1) + b"&lt;"),
]


def layout(before, chars, after):
    quoted = chars.replace("\\", "\\\\").replace("\"", "\\\"")
    return before + b'{{printf "%' + str(WIDTH).encode() + b's" "' + quoted.encode() + b'"}}' + after


def chunk_sizes(body):
    """The sizes of the chunks of a chunked body, the last (empty) one left out, and the data."""
    sizes, data = [], b""
    while True:
        line, body = body.split(b"\r\n", 1)
        n = int(line, 16)
        if n == 0:
            assert body == b"\r\n", body[:40]
            return sizes, data
        sizes.append(n)
        data += body[:n]
        assert body[n:n + 2] == b"\r\n"
        body = body[n + 2:]


class LargeValueFraming(unittest.TestCase):
    def test_chunks_follow_the_buffering_rule(self):
        for name, before, chars, after, escaped in ROWS:
            with self.subTest(name):
                source = layout(before, chars, after)
                with harness.Server(layout=source):
                    got = normalize(harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
                    old = normalize(harness.exchange(b"GET / HTTP/1.0\r\n\r\n"))
                    head_only = normalize(harness.exchange(b"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
                head, body = got.split(b"\r\n\r\n", 1)
                self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
                sizes, data = chunk_sizes(body)
                self.assertEqual(before + escaped + after, data)
                self.assertEqual(chunks_by_rule([len(before), len(escaped), len(after)]), sizes)
                # The same bytes ended by closing, and for HEAD the same head with no body.
                old_head, old_body = old.split(b"\r\n\r\n", 1)
                self.assertEqual(before + escaped + after, old_body)
                self.assertTrue(old_head.startswith(b"HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: "))
                self.assertEqual(head.replace(b"\r\nTransfer-Encoding: chunked", b"") + b"\r\n\r\n", head_only)

    def test_the_example_of_the_script_string(self):
        _, before, chars, after, escaped = ROWS[0]
        self.assertEqual([2048, 67979, 11], chunks_by_rule([len(before), len(escaped), len(after)]))


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
