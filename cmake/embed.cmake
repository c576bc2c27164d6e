# The built user interface (app/dist) is compressed into a generated source
# file at build time. Without a built UI the program embeds nothing and the
# page scheme answers with a short notice.
set(CLIPWREN_EMBEDDED_SOURCES)
