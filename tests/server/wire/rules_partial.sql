CREATE TABLE IF NOT EXISTS tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev INTEGER, serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, flags INTEGER, override_serial TEXT, override_name TEXT, password TEXT, "interface" INTEGER);
INSERT INTO tab_dev VALUES (1, '[loop, interface 0 only]', 4617, 3333, -1, '', 0, 65535, 65535, 65535, 65, '', '', '', 1);
