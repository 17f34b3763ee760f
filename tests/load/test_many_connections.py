"""Ten thousand keep-alive connections at once, each getting the correct page on every request;
the first requests all reach the first render (and its one-time analysis) together. The memory
the server holds per idle keep-alive connection is measured once they all wait."""

import time
import unittest

import loadlib
from loadlib import harness

LAYOUT = (b"<!DOCTYPE html>\n<title>{{.PageTitle}}</title>\n<ul>{{range .Todos}}"
          b"<li{{if .Done}} class=\"done\"{{end}}><a href=\"/t?q={{.Title}}\">{{.Title}}</a></li>{{end}}</ul>\n")
PAGE = (b"<!DOCTYPE html>\n<title>My TODO list</title>\n<ul>"
        b"<li><a href=\"/t?q=Task%201\">Task 1</a></li>"
        b"<li class=\"done\"><a href=\"/t?q=Task%202\">Task 2</a></li>"
        b"<li class=\"done\"><a href=\"/t?q=Task%203\">Task 3</a></li></ul>\n")
ROUNDS = 3


class ManyConnections(unittest.TestCase):
    def test_ten_thousand_keep_alive_connections(self):
        n = loadlib.connections_wanted(10000)
        loadlib.raise_nofile()
        want = loadlib.page_response(PAGE)
        with harness.Server(layout=LAYOUT, preexec_fn=loadlib.server_nofile) as srv:
            time.sleep(0.2)
            base_kib = loadlib.rss_kib(srv.proc.pid)
            fleet = loadlib.Fleet()
            try:
                fleet.open(n)
                served = 0
                # Round one sends every first request before any reply is read: the first render
                # and its analysis meet thousands of requests at once.
                for _ in range(ROUNDS):
                    replies = fleet.round(loadlib.GET)
                    wrong = [r for r in replies if harness.normalize(r) != want]
                    self.assertEqual(wrong[:1], [], "%d of %d replies wrong" % (len(wrong), len(replies)))
                    served += len(replies)
                time.sleep(0.5)  # let every task settle into waiting for its next request
                idle_kib = loadlib.rss_kib(srv.proc.pid)
                # All of them are still open: one more round on every connection.
                replies = fleet.round(loadlib.GET)
                self.assertTrue(all(harness.normalize(r) == want for r in replies))
                served += len(replies)
            finally:
                fleet.close()
            time.sleep(0.5)
            after_kib = loadlib.rss_kib(srv.proc.pid)
            err = srv.stop()
        loadlib.assert_clean_stderr(self, err)
        per_conn = (idle_kib - base_kib) * 1024 / n
        loadlib.record("many_connections", connections=n, requests=served, errors=0,
                       rss_base_kib=base_kib, rss_idle_kib=idle_kib, rss_after_close_kib=after_kib,
                       bytes_per_idle_connection=round(per_conn))
        print("connections %d, requests %d, RSS %d KiB before, %d KiB with all idle (%.0f bytes each), "
              "%d KiB after closing" % (n, served, base_kib, idle_kib, per_conn, after_kib))


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()
