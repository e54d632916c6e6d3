"""Times the same WebDriver commands through python3-selenium on an existing
chromedriver session. Prints one JSON object with median seconds per command.

usage: selenium_side.py DRIVER_URL SESSION_ID ITERATIONS
"""
import json
import statistics
import sys
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.remote.webdriver import WebDriver as Remote


class Attached(Remote):
    """A Remote driver that joins the session given instead of opening one."""

    def __init__(self, url, session_id):
        self._join = session_id
        super().__init__(command_executor=url, desired_capabilities={}, keep_alive=True)

    def start_session(self, capabilities, browser_profile=None):
        self.session_id = self._join
        self.caps = {}


def timed(fn, n):
    for _ in range(10):  # warm-up, as on the C++ side
        fn()
    samples = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples)


def main():
    url, session, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    d = Attached(url, session)
    out = {
        "find_elements": timed(lambda: d.find_elements(By.CSS_SELECTOR, "#small td"), n),
        "title": timed(lambda: d.title, n),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
