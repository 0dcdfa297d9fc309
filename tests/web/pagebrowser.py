#!/usr/bin/python3
"""The page coming back, in a real browser (Chromium through Selenium),
against the built hub (TRELVANA_BINARY), a terminal client sending:

    pagebrowser.py kicked [SCREENSHOT]
        20 lines; the page's connection is reset (trelvana kick ID); 30
        lines while it is away; it comes back by itself; 10 more: the page
        shows all 60, each once, in order, and no missed line.
    pagebrowser.py cluster [SCREENSHOT]
        two hubs of a room over a nats-server; the page on one, the terminal
        on the other; 20 lines; the page's hub is killed (SIGKILL), 30 lines
        meanwhile, it is started again 3 s later; the page comes back by
        itself; 10 more: the page shows all 60, each once, in order.
    pagebrowser.py restarted [SCREENSHOT]
        5 lines; the hub is restarted on the same ports (a new epoch); 2
        lines before the page is back, 3 after: the page shows the 5, one
        missed line, then the 5 since.

Prints "ok" and what it measured; any failure is an exception (exit 1).
"""
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from pagehub import Hub, Nats, Terminal

STEP = 15

# Each entry of the log: its kind (the missed line, or a chunk) and its text.
ENTRIES = """
return Array.from(document.querySelectorAll('#log > .entry'),
                  (entry) => [entry.classList.contains('missed') ? 'missed' : 'chunk', entry.textContent]);
"""


def wait(condition, what):
    try:
        return WebDriverWait(None, STEP, poll_frequency=0.05).until(lambda _: condition())
    except Exception:
        raise AssertionError("timed out waiting for " + what)


def state(driver):
    return driver.find_element(By.ID, "state").get_attribute("data-state")


def entries(driver):
    return [tuple(entry) for entry in driver.execute_script(ENTRIES)]


def lines(first, count):
    return [("chunk", "line %d" % number) for number in range(first, first + count)]


def kicked(driver, hub, terminal):
    terminal.lines(0, 20)
    wait(lambda: entries(driver) == lines(0, 20), "the first 20 lines: %r" % entries(driver)[-3:])
    assert hub.kick("websocket") == 1
    wait(lambda: state(driver) != "open", "the page to see it was cut")
    away = time.monotonic()
    terminal.lines(20, 30)
    wait(lambda: state(driver) == "open", "the page to come back")
    print("the page was away %.2f s" % (time.monotonic() - away), flush=True)
    terminal.lines(50, 10)
    wait(lambda: len(entries(driver)) >= 60, "60 entries: %r" % entries(driver)[-3:])
    time.sleep(0.3)  # a duplicate, were there one, would have come by now
    shown = entries(driver)
    assert shown == lines(0, 60), "the page shows %d entries: %r" % (len(shown), shown)
    print("the page shows %d of 60 lines, in order, once each" % len(shown), flush=True)


def cluster(driver, hub, terminal):
    terminal.lines(0, 20)
    wait(lambda: entries(driver) == lines(0, 20), "the first 20 lines: %r" % entries(driver)[-3:])
    hub.stop(9)
    wait(lambda: state(driver) != "open", "the page to see its hub gone")
    away = time.monotonic()
    terminal.lines(20, 30)
    time.sleep(3)
    hub.start(hub.port, hub.web)
    wait(lambda: state(driver) == "open", "the page to come back")
    print("the page was away %.2f s" % (time.monotonic() - away), flush=True)
    terminal.lines(50, 10)
    wait(lambda: len(entries(driver)) >= 60, "60 entries: %r" % entries(driver)[-3:])
    time.sleep(0.3)
    shown = entries(driver)
    assert shown == lines(0, 60), "the page shows %d entries: %r" % (len(shown), shown)
    print("the page shows %d of 60 lines, in order, once each, its hub killed and back" % len(shown), flush=True)


def restarted(driver, hub, terminal):
    terminal.lines(0, 5)
    wait(lambda: entries(driver) == lines(0, 5), "the first 5 lines")
    hub.restart()
    terminal = Terminal(hub)
    terminal.lines(5, 2)
    wait(lambda: state(driver) == "open", "the page to come back")
    terminal.lines(7, 3)
    missed = ("missed", "Messages may have been missed while disconnected.")
    expected = lines(0, 5) + [missed] + lines(5, 5)
    wait(lambda: entries(driver) == expected, "the missed line and what came since: %r" % entries(driver))
    style = driver.execute_script(
        "const s = getComputedStyle(document.querySelector('.entry.missed'));"
        "return [s.fontStyle, s.borderTopStyle];")
    assert style == ["italic", "dashed"], style
    print("the page shows the 5 lines, the missed line, and the 5 since", flush=True)


def main():
    case = {"kicked": kicked, "restarted": restarted, "cluster": cluster}[sys.argv[1]]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else None
    nats = Nats() if case is cluster else None
    room = nats.hub_options("pages") if nats else []
    hub = Hub(*room)
    # In a cluster the terminal is on another hub of the room.
    other = Hub(*room) if nats else hub
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=900,700", "--no-first-run", "--disable-extensions"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get("http://127.0.0.1:%d/" % hub.web)
        wait(lambda: state(driver) == "open", "the page to connect")
        terminal = Terminal(other)
        case(driver, hub, terminal)
        if screenshot:
            driver.save_screenshot(screenshot)
        print("ok", flush=True)
    finally:
        driver.quit()
        for each in {hub, other}:
            if each.process.poll() is None:
                each.stop()
        if nats:
            nats.stop()


if __name__ == "__main__":
    main()
