"""The station page in headless Chromium, one step per line read from the FIFO named: the test
that runs the station plugs and pulls adapters between steps. Each step waits in the browser for
its condition (WebDriverWait) and answers "ok STEP" or "fail STEP: why" on standard output.
    station_page_in_chromium.py URL FIFO PROFILE-DIR"""
import os
import sys

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

url, fifo, profile = sys.argv[1:4]
options = webdriver.ChromeOptions()
for flag in ("--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
    options.add_argument(flag)
if os.geteuid() == 0:  # Chromium's sandbox will not start as root
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
wait = WebDriverWait(driver, 30, poll_frequency=0.05)
selected = {}


def tile(port):
    found = driver.execute_script(
        "return [...document.querySelectorAll('#tiles .tile')].find(t => t.dataset.port === arguments[0]) || null",
        port)
    return found


def part(port, name):
    t = tile(port)
    return t.find_element(By.CLASS_NAME, name).text if t else None


def no_alert():
    try:
        driver.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def step(words):
    what = words[0]
    if what == "open":
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "link").text == "live")
    elif what == "link":
        wait.until(lambda d: d.find_element(By.ID, "link").text == words[1])
    elif what == "tile":
        wait.until(lambda d: tile(words[1]) is not None and "away" not in tile(words[1]).get_attribute("class"))
    elif what == "advances":
        pages = []

        def page_now(_):
            text = part(words[1], "pages") or ""
            if text.startswith("page "):
                n, total = int(text.split()[1]), int(text.split()[3])
                if 0 < n < total and (not pages or n > pages[-1]):
                    pages.append(n)
            return len(pages) >= 2
        wait.until(page_now)
    elif what == "outcome":
        wait.until(lambda d: (part(words[1], "result") or "").startswith(words[2]))
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('#runs tbody tr')].some(r => r.dataset.outcome === arguments[0])",
            words[2]))
    elif what == "select":
        selected["text"] = driver.execute_script(
            "const row = document.querySelector('#runs tbody tr:last-child');"
            "const range = document.createRange(); range.selectNodeContents(row);"
            "const s = window.getSelection(); s.removeAllRanges(); s.addRange(range); return s.toString();")
        if not selected["text"].strip():
            raise AssertionError("nothing selected")
    elif what == "selection":
        now = driver.execute_script("return window.getSelection().toString();")
        if now != selected["text"]:
            raise AssertionError("the selection is now %r, was %r" % (now, selected["text"]))
    elif what == "literal":
        text = " ".join(words[2:])
        wait.until(lambda d: part(words[1], "product") == text)
        images = driver.execute_script("return document.querySelectorAll('img').length")
        if images != 0 or not no_alert():
            raise AssertionError("the product string became markup: %d images" % images)
    elif what == "greyed":
        wait.until(lambda d: tile(words[1]) is not None and "away" in tile(words[1]).get_attribute("class"))
    elif what == "gone":
        wait.until(lambda d: tile(words[1]) is None)
    elif what == "quit":
        return False
    else:
        raise AssertionError("no such step")
    return True


try:
    with open(fifo, encoding="utf-8") as commands:
        for line in commands:
            words = line.split()
            if not words:
                continue
            try:
                going = step(words)
            except TimeoutException:
                print("fail %s: not within 30 s; tiles: %s" % (line.strip(), [
                    t.text.replace("\n", " | ") for t in driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")]),
                    flush=True)
                sys.exit(1)
            except AssertionError as e:
                print("fail %s: %s" % (line.strip(), e), flush=True)
                sys.exit(1)
            print("ok " + line.strip(), flush=True)
            if not going:
                break
finally:
    driver.quit()
