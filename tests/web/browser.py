#!/usr/bin/python3
"""The page in a real browser (Chromium through Selenium), beside a terminal
client, in one room:

    browser.py PLAIN WEB [SCREENSHOT]

Two pages and one TCP client: each line anyone sends reaches everyone, in
order; each page shows each chunk as its entry: line breaks but the final
one, runs of bytes that are not text as one placeholder element each, a
chunk past a screenful shortened behind a button that shows it whole; '%'
typed on a page brings the history to every page. A flood of control bytes
is shown as a few elements (how long it took goes to stderr). Then it prints
"stop" and waits for "stopped": the pages must say they are disconnected,
and so must the message field's description; it prints "start" and waits
for "started", after which the hub runs again on the same ports: the pages
must reconnect by themselves and relay again. Prints "ok" at the end; any
failure is an exception (exit status 1).
"""
import socket
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

STEP = 15

# Reads each entry back as it is shown: its text, a run of bytes that are not
# text as {N} (N from its title), the button as [its caption]; how many
# elements it holds and how many characters it draws.
SHOWN = """
const out = [];
for (const entry of document.querySelectorAll('#log > .entry')) {
  let shown = '';
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) shown += child.textContent;
      else if (child.classList.contains('nontext')) shown += '{' + parseInt(child.title.replace(/,/g, '')) + '}';
      else if (child.localName === 'button') shown += '[' + child.textContent + ']';
      else walk(child);
    }
  };
  walk(entry);
  out.push([shown, entry.querySelectorAll('*').length, entry.textContent.length]);
}
return out;
"""


def shown(driver):
    return [text for text, _, _ in driver.execute_script(SHOWN)]


# Chunks from the terminal and how a page shows each.
CHUNKS = [
    (b"from the terminal\n", "from the terminal"),
    (b"\xff\x00not text\r\nsecond line\n", "{2}not text\nsecond line"),
    (b"one\ntwo\r\nthree\r\n", "one\ntwo\nthree"),
    (b"\n", ""),
    (b"blank after\n\n", "blank after\n"),
    # Legacy 8-bit text, a U+FFFD sent as text, a lone CR, and DEL with two
    # C1 controls as UTF-8: one run of five bytes.
    (b"caf\xe9 \xef\xbf\xbd\rCR\x7f\xc2\x80\xc2\x85end", "caf{1} \ufffd{1}CR{5}end"),
]
# The history reply is the log's lines, each ended by CR LF: each shows as
# its chunk did, and a chunk that ended in CR LF leaves an empty line.
HISTORY = ("00000000000000@hello from page A, caf\u00e9\nhello from page B, caf\u00e9\nfrom the terminal\n"
           "{2}not text\nsecond line\none\ntwo\nthree\n\n\nblank after\n\ncaf{1} \ufffd{1}CR{5}end")
# Past a screenful of lines, the rest waits behind the button.
LINES = b"".join(b"line %d\n" % number for number in range(40))
KEPT = 2000
FLOOD = bytes(1 + number % 8 for number in range(1153434))  # 1.1 MiB of C0 controls


def wait(driver, condition, what):
    try:
        return WebDriverWait(driver, STEP, poll_frequency=0.05).until(lambda _: condition())
    except Exception:
        raise AssertionError("timed out waiting for " + what)


class Terminal:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(0.05)
        self.stream = b""

    def pump(self, enough=None):
        """Reads what comes within 50 ms, or until the stream is `enough` long."""
        try:
            while enough is None or len(self.stream) < enough:
                got = self.sock.recv(65536)
                if not got:
                    return
                self.stream += got
        except socket.timeout:
            pass

    def until(self, ending):
        deadline = time.monotonic() + STEP
        while not self.stream.endswith(ending):
            assert time.monotonic() < deadline, "the terminal never got %r; it has %r" % (ending, self.stream[-200:])
            self.pump()

    def relayed(self, data):
        """Sends data and waits until the room has relayed all of it back."""
        expected = self.stream + data
        self.sock.sendall(data)
        deadline = time.monotonic() + STEP
        while len(self.stream) < len(expected):
            assert time.monotonic() < deadline, "the terminal never got %r; it has %r" % (data[:200], self.stream[-200:])
            self.pump(len(expected))
        assert self.stream == expected, "the terminal got %r" % self.stream[-200:]


def open_page(driver, url, first):
    if not first:
        driver.switch_to.new_window("window")
    driver.get(url)
    wait(driver, lambda: driver.find_element(By.ID, "state").get_attribute("data-state") == "open", "the page to connect")
    return driver.current_window_handle


def type_line(driver, handle, text):
    driver.switch_to.window(handle)
    line = driver.find_element(By.ID, "line")
    line.send_keys(text)
    line.send_keys(Keys.ENTER)


def main():
    plain_port, web_port = int(sys.argv[1]), int(sys.argv[2])
    screenshot = sys.argv[3] if len(sys.argv) > 3 else None
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=900,600", "--no-first-run", "--disable-extensions"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        url = "http://127.0.0.1:%d/" % web_port
        pages = [open_page(driver, url, True), open_page(driver, url, False)]
        terminal = Terminal(plain_port)
        time.sleep(0.2)

        sent, expected = [], []
        for number, page in enumerate(pages):
            text = "hello from page %s, caf\u00e9" % "AB"[number]
            type_line(driver, page, text)
            sent.append((text + "\n").encode())
            terminal.until(sent[-1])
            expected.append(text)
        for chunk, looks in CHUNKS:
            terminal.relayed(chunk)
            sent.append(chunk)
            expected.append(looks)
        for page in pages:
            driver.switch_to.window(page)
            wait(driver, lambda: len(shown(driver)) >= len(expected), "the page to show every chunk")
            assert shown(driver) == expected, shown(driver)
        driver.switch_to.window(pages[0])
        # A placeholder a byte for a short run, one and the count for a longer one.
        runs = [(run.get_attribute("title"), run.text) for run in driver.find_elements(By.CSS_SELECTOR, ".entry .nontext")]
        assert runs == [("2 bytes that are not text", "\ufffd\ufffd"), ("1 byte that is not text", "\ufffd"),
                        ("1 byte that is not text", "\ufffd"), ("5 bytes that are not text", "\ufffd\u00d75")], runs
        field = driver.find_element(By.ID, "line")
        assert field.get_attribute("aria-describedby") is None, "connected, the field is still described as paused"
        assert driver.find_element(By.TAG_NAME, "main").aria_role == "main"
        log = driver.find_element(By.CSS_SELECTOR, "main > #log")
        assert (log.aria_role, log.get_attribute("aria-live")) == ("log", "polite")

        type_line(driver, pages[0], "%")
        terminal.until(b"00000000000000@" + b"".join(chunk + b"\r\n" for chunk in sent))
        for page in pages:
            driver.switch_to.window(page)
            wait(driver, lambda: shown(driver)[-1:] == [HISTORY], "the history on the page: %r" % shown(driver)[-1:])
            assert driver.find_elements(By.CSS_SELECTOR, ".entry.history"), "the history entry is not marked"
        if screenshot:
            driver.switch_to.window(pages[0])
            # Tall enough for every entry so far.
            driver.set_window_size(900, 900)
            driver.save_screenshot(screenshot)

        driver.switch_to.window(pages[0])
        terminal.relayed(LINES)
        whole = "\n".join("line %d" % number for number in range(40))
        short = "\n".join("line %d" % number for number in range(24)) + "\n\u2026[Show all %d bytes]" % len(LINES)
        wait(driver, lambda: shown(driver)[-1:] == [short], "the long chunk shortened: %r" % shown(driver)[-1:])
        driver.find_elements(By.CSS_SELECTOR, ".entry .whole")[-1].click()
        wait(driver, lambda: shown(driver)[-1:] == [whole], "the long chunk whole: %r" % shown(driver)[-1:])

        before = len(shown(driver))
        started = time.monotonic()
        terminal.relayed(FLOOD)
        flood = lambda: driver.execute_script(SHOWN)[before:]
        counted = lambda: sum(int(text[1:-1]) for text, _, _ in flood() if text.startswith("{") and text.endswith("}"))
        wait(driver, lambda: counted() == len(FLOOD), "the flood on the page: %r" % flood())
        took = time.monotonic() - started
        # However long the run, each of its chunks is one element that draws
        # a placeholder and the count.
        assert all(elements == 1 and drawn <= 16 for _, elements, drawn in flood()), flood()
        print("the page showed %d control bytes (%d chunks) %.3f s after the terminal began sending them"
              % (len(FLOOD), len(flood()), took), file=sys.stderr, flush=True)

        # The page keeps the last 2,000 entries.
        for number in range(KEPT):
            terminal.relayed(b"n %d\n" % number)
        last = lambda: driver.execute_script("return document.getElementById('log').lastElementChild.textContent")
        wait(driver, lambda: last() == "n %d" % (KEPT - 1), "the last of many chunks")
        assert shown(driver) == ["n %d" % number for number in range(KEPT)], shown(driver)[:3]

        print("stop", flush=True)
        assert sys.stdin.readline().strip() == "stopped"
        for page in pages:
            driver.switch_to.window(page)
            wait(driver, lambda: driver.find_element(By.ID, "state").get_attribute("data-state") != "open",
                 "the page to see the hub gone")
            assert driver.find_element(By.ID, "line").get_attribute("aria-describedby") == "hint"
            assert driver.find_element(By.ID, "hint").is_displayed()
        print("start", flush=True)
        assert sys.stdin.readline().strip() == "started"
        for page in pages:
            driver.switch_to.window(page)
            wait(driver, lambda: driver.find_element(By.ID, "state").get_attribute("data-state") == "open",
                 "the page to reconnect")
        terminal = Terminal(plain_port)
        type_line(driver, pages[1], "back again")
        terminal.until(b"back again\n")
        print("ok", flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
