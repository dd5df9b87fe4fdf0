# Writes the SHA-256 of PROGRAM, in lower-case hexadecimal and one line, to RECORD.
file(SHA256 "${PROGRAM}" digest)
file(WRITE "${RECORD}" "${digest}\n")
