#!/usr/bin/python3
"""The page in a real browser (Chromium through Selenium), beside a terminal
client, in one room:

    browser.py PLAIN WEB [SCREENSHOT]

Two pages and one TCP client: each line anyone sends reaches everyone, in
order and byte for byte (the page's entries read back as bytes: its text,
and each placeholder's byte); bytes that are not text show as
placeholders; '%' typed on a page brings the history to every page. Then
it prints "restart" and waits for a line on stdin, after which the hub has
been started again on the same ports: the pages must reconnect by
themselves and relay again. Prints "ok" at the end; any failure is an
exception (exit status 1).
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

# Reads an entry back as the bytes it shows: text as UTF-8 (a line break is
# the CR LF it stands for), a placeholder as its byte.
ENTRY_BYTES = """
const out = [];
for (const entry of document.querySelectorAll('#log > .entry')) {
  const parts = [];
  for (const node of entry.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) parts.push(['t', node.textContent]);
    else parts.push(['b', node.dataset.byte]);
  }
  out.push(parts);
}
return out;
"""


def entries(driver):
    shown = []
    for parts in driver.execute_script(ENTRY_BYTES):
        data = b""
        for kind, value in parts:
            data += value.replace("\n", "\r\n").encode() if kind == "t" else bytes.fromhex(value)
        shown.append(data)
    return shown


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

    def pump(self):
        try:
            while True:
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

        sent = []
        for number, page in enumerate(pages):
            text = "hello from page %s, caf\u00e9" % "AB"[number]
            type_line(driver, page, text)
            sent.append((text + "\n").encode())
            terminal.until(sent[-1])
        for chunk in (b"from the terminal\n", b"\xff\x00not text\r\nsecond line\n"):
            terminal.sock.sendall(chunk)
            sent.append(chunk)
            terminal.until(chunk)
        for page in pages:
            driver.switch_to.window(page)
            wait(driver, lambda: entries(driver) == sent, "the page to show every chunk in order")
        # The bytes that are not text, one placeholder each.
        driver.switch_to.window(pages[0])
        bytes_shown = [s.get_attribute("data-byte") for s in driver.find_elements(By.CSS_SELECTOR, ".entry .nontext")]
        assert bytes_shown == ["0A", "0A", "0A", "FF", "00", "0A"], bytes_shown

        type_line(driver, pages[0], "%")
        history = b"00000000000000@" + b"".join(chunk + b"\r\n" for chunk in sent)
        terminal.until(history)
        for page in pages:
            driver.switch_to.window(page)
            wait(driver, lambda: entries(driver)[-1:] == [history], "the history on the page")
            assert driver.find_elements(By.CSS_SELECTOR, ".entry.history"), "the history entry is not marked"
        if screenshot:
            driver.switch_to.window(pages[0])
            driver.save_screenshot(screenshot)

        print("restart", flush=True)
        assert sys.stdin.readline().strip() == "restarted"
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
