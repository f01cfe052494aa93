/**
 * Reads PzOrvix serial-number tokens with the master key, or a ring of master keys, newest first.
 * The JDK alone: AES through {@code javax.crypto}, Base64 and the nonce rule written here.
 */
module org.pzorvix.reader {
    exports org.pzorvix.reader;
}
