# Looks at the built site (sh tools/site.sh) as a reader's browser shows it:
# opens the home page, the reference index, one function page and one
# article in headless Chromium, saves a screenshot of each, and fails when a
# page does not render, a script on it stops with an error, or a local link
# or image on any page of the site leads nowhere.
#
#   Rscript tools/check-site.R [screenshot folder] [--site docs]
#
# Screenshots go to docs/screenshots/ unless a folder is given. Needs
# Debian's chromium (or another Chromium on the PATH) and the xml2 package
# (which pkgdown brings). Ends with "N passed, N failed", one test per page
# opened and one for the links of the whole site, and exits non-zero on a
# failure.
args <- commandArgs(TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) return(default)
  value <- args[at + 1]
  args <<- args[-c(at, at + 1)]
  value
}
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
site <- normalizePath(option("--site", file.path(root, "docs")), mustWork = FALSE)
shots <- if (length(args)) args[[1]] else file.path(site, "screenshots")
if (!file.exists(file.path(site, "index.html"))) {
  stop("no site in ", site, ": build it first with sh tools/site.sh", call. = FALSE)
}
if (!requireNamespace("xml2", quietly = TRUE)) stop("the xml2 package is needed (Rscript tools/setup.R xml2)", call. = FALSE)
dir.create(shots, showWarnings = FALSE, recursive = TRUE)
shots <- normalizePath(shots)

browser <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
browser <- browser[nzchar(browser)][1]
# A fresh machine has none: Debian's, where apt is at hand.
if (is.na(browser) && nzchar(Sys.which("apt-get"))) {
  message("Installing Debian's chromium ...")
  sudo <- if (identical(Sys.info()[["effective_user"]], "root")) "" else "sudo -n "
  apt <- function(args) {
    system(paste0(sudo, "env DEBIAN_FRONTEND=noninteractive apt-get ", args), ignore.stdout = TRUE, ignore.stderr = TRUE)
  }
  apt("update -q")
  apt("install -y -q --no-install-recommends chromium")
  browser <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
  browser <- browser[nzchar(browser)][1]
}
if (is.na(browser)) stop("no Chromium on the PATH (Debian: apt-get install chromium)", call. = FALSE)

pages <- c(home = "index.html", reference = "reference/index.html", `function` = "reference/vq_fit.html",
           article = "articles/getting-started.html")

# One Chromium run per page and task, each with a new empty profile, so that
# runs share nothing; no network services of the browser's own, and running
# as root needs the sandbox off. The virtual time budget lets the page's
# scripts finish before the DOM is dumped or the screenshot taken.
chromium <- function(url, ...) {
  profile <- tempfile("chromium-profile-")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  log <- tempfile("chromium-", fileext = ".log")
  out <- tempfile("chromium-", fileext = ".out")
  flags <- c("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--hide-scrollbars", paste0("--user-data-dir=", profile), "--enable-logging=stderr", "--v=0",
             "--virtual-time-budget=10000", ...)
  status <- suppressWarnings(system2(browser, c(flags, shQuote(url)), stdout = out, stderr = log, timeout = 120))
  list(status = status, stdout = if (file.exists(out)) readLines(out, warn = FALSE) else character(),
       log = if (file.exists(log)) readLines(log, warn = FALSE) else character())
}

# Local targets of the links, images, styles and scripts of one page:
# rows of the attribute's value and the file it names ("" when the value
# leaves the site: another scheme or host).
local_targets <- function(html, page) {
  nodes <- xml2::xml_find_all(html, "//a[@href] | //img[@src] | //link[@href] | //script[@src]")
  value <- ifelse(xml2::xml_name(nodes) %in% c("img", "script"), xml2::xml_attr(nodes, "src"),
                  xml2::xml_attr(nodes, "href"))
  element <- xml2::xml_name(nodes)
  remote <- grepl("^[a-zA-Z][a-zA-Z0-9+.-]*:", value) | startsWith(value, "//")
  path <- sub("[?#].*$", "", value)
  fragment <- ifelse(grepl("#", value, fixed = TRUE), sub("^[^#]*#", "", value), "")
  file <- ifelse(path == "", page, file.path(dirname(page), utils::URLdecode(path)))
  data.frame(element = element, value = value, file = ifelse(remote, "", file), fragment = fragment,
             stringsAsFactors = FALSE)[!remote | element == "img", ]
}

# Ids of a page, read once per file.
ids_of <- local({
  cache <- list()
  function(file) {
    if (is.null(cache[[file]])) {
      html <- xml2::read_html(file)
      cache[[file]] <<- c(xml2::xml_attr(xml2::xml_find_all(html, "//*[@id]"), "id"),
                          xml2::xml_attr(xml2::xml_find_all(html, "//a[@name]"), "name"))
    }
    cache[[file]]
  }
})

image_kind <- function(file) {
  bytes <- readBin(file, "raw", 16)
  if (identical(bytes[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))) return("png")
  if (identical(bytes[1:3], as.raw(c(0xff, 0xd8, 0xff)))) return("jpeg")
  if (identical(rawToChar(bytes[1:4]), "GIF8")) return("gif")
  if (grepl("<svg", paste(readLines(file, n = 5, warn = FALSE), collapse = " "), fixed = TRUE)) return("svg")
  NA_character_
}

# What is wrong with the targets of one page (character(0) when nothing).
broken_targets <- function(html, page) {
  targets <- local_targets(html, page)
  problems <- character()
  for (i in seq_len(nrow(targets))) {
    t <- targets[i, ]
    if (t$element == "img" && t$file == "") {
      if (!startsWith(t$value, "data:")) problems <- c(problems, paste("image from outside the site:", t$value))
      next
    }
    file <- t$file
    if (dir.exists(file)) file <- file.path(file, "index.html")
    if (!file.exists(file)) {
      problems <- c(problems, sprintf("%s %s: no file %s", t$element, t$value,
                                      substring(normalizePath(file, mustWork = FALSE), nchar(site) + 2)))
    } else if (t$element == "img" && (file.size(file) == 0 || is.na(image_kind(file)))) {
      problems <- c(problems, sprintf("img %s: not an image", t$value))
    } else if (nzchar(t$fragment) && grepl("[.]html?$", file) && !t$fragment %in% c("top", "main") &&
               !utils::URLdecode(t$fragment) %in% ids_of(file)) {
      problems <- c(problems, sprintf("a %s: no anchor #%s", t$value, t$fragment))
    }
  }
  unique(problems)
}

passed <- 0
failed <- 0
report <- function(ok, what, problems = character()) {
  cat(if (ok) "ok  " else "FAIL", what, "\n")
  if (length(problems)) cat(paste0("       ", problems, "\n"), sep = "")
  if (ok) passed <<- passed + 1 else failed <<- failed + 1
}

for (name in names(pages)) {
  page <- file.path(site, pages[[name]])
  what <- sprintf("%-10s %s", name, pages[[name]])
  if (!file.exists(page)) {
    report(FALSE, what, "not built")
    next
  }
  url <- paste0("file://", normalizePath(page))
  shot <- file.path(shots, paste0(name, ".png"))
  unlink(shot)
  dom <- chromium(url, "--dump-dom")
  picture <- chromium(url, paste0("--screenshot=", shot), "--window-size=1280,1600")
  problems <- character()
  if (dom$status != 0 || !length(dom$stdout)) problems <- c(problems, paste("Chromium could not open it (status", dom$status, ")"))
  if (picture$status != 0 || !file.exists(shot) || is.na(image_kind(shot))) problems <- c(problems, "no screenshot")
  errors <- grep("CONSOLE.*Uncaught", c(dom$log, picture$log), value = TRUE)
  if (length(errors)) problems <- c(problems, unique(sub(".*CONSOLE[^\"]*", "script error: ", errors)))
  if (length(dom$stdout)) {
    html <- xml2::read_html(paste(dom$stdout, collapse = "\n"))
    main <- xml2::xml_find_first(html, "//main")
    text <- if (inherits(main, "xml_missing")) "" else gsub("\\s+", " ", xml2::xml_text(main))
    heading <- xml2::xml_text(xml2::xml_find_first(html, "//main//h1"))
    if (nchar(text) < 200 || is.na(heading)) problems <- c(problems, "no page content: no heading or text in <main>")
    # The rendered page also has what its scripts added (the table of contents).
    problems <- c(problems, broken_targets(html, page))
    if (name %in% c("reference", "article") &&
        !length(xml2::xml_find_all(html, "//nav[@id='toc']//a"))) problems <- c(problems, "empty table of contents")
  }
  report(!length(problems), what, c(problems, if (file.exists(shot)) paste("screenshot:", shot)))
}

# Every page of the site as built, for links and images that lead nowhere.
files <- list.files(site, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
files <- files[!startsWith(normalizePath(files), shots)]
problems <- unlist(lapply(files, function(file) {
  found <- broken_targets(xml2::read_html(file), file)
  if (length(found)) paste0(substring(normalizePath(file), nchar(site) + 2), ": ", found)
}))
report(!length(problems), sprintf("links and images of %d pages", length(files)), problems)

cat(passed, " passed, ", failed, " failed\n", sep = "")
quit(status = if (failed) 1 else 0)
