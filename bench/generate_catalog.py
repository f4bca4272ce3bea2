#!/usr/bin/env python3
"""Writes a product catalog of about the given size, the same bytes for the same seed: the second workload
of run.sh, with other names, deeper nesting and more attributes than the orders files.

    generate_catalog.py SIZE_MB OUTPUT [--seed N]

Categories nest one to seven deep; each holds products with variants (colour, size, stock per warehouse,
prices in EUR, CHF and USD), reviews with stars, tags, descriptions in CDATA sections with markup and
umlauts, legacy codes, comments and processing instructions. Sizes are in MiB.
"""
import argparse
import random

WORDS = ["Akku", "Schrauber", "Dübel", "Säge", "Zange", "Schlüssel", "Leiter", "Kabel", "Lampe", "Farbe",
         "Pinsel", "Rolle", "Band", "Kleber", "Bohrer", "Hobel", "Feile", "Haken", "Kiste", "Regal"]
ADJECTIVES = ["robust", "leicht", "groß", "klein", "rostfrei", "verzinkt", "grün", "weiß", "veraltet", "neu"]
COLOURS = ["rot", "blau", "grün", "schwarz", "weiß"]
SIZES = ["S", "M", "L", "XL"]
STATUS = ["aktiv", "aktiv", "aktiv", "auslaufend", "gesperrt"]
CURRENCIES = ["EUR", "EUR", "CHF", "USD"]
TAGS = ["angebot", "neu", "neuheit", "alt", "bestseller", "öko", "profi"]
AUTHORS = ["Jürgen", "Anna", "Özlem", "Sören", "Zoë", "Björn"]
REVIEWS = ["Gut", "Hält nicht lange", "Sehr zufrieden & gern wieder", "Teuer <aber> gut", "Naja"]


class Writer:
    def __init__(self, out):
        self.out = out
        self.written = 0
        self.products = 0
        self.categories = 0

    def write(self, text):
        self.out.write(text)
        self.written += len(text.encode())


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def product(rng, writer, pad):
    writer.products += 1
    number = writer.products
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3)))
    parts = [f'{pad}<product sku="{rng.choice("XYZ")}-{number % 1000:03d}{number}" status="{rng.choice(STATUS)}" '
             f'weight="{rng.randint(1, 5000) / 100}"'
             + (' discontinued="ja"' if rng.random() < 0.02 else '') + '>\n',
             f'{pad} <title>{words}</title>\n',
             f'{pad} <description><![CDATA[{words} ist {rng.choice(ADJECTIVES)} & <b>{rng.choice(ADJECTIVES)}</b>]]></description>\n']
    for _ in range(rng.randint(1, 4)):
        parts.append(f'{pad} <variant color="{rng.choice(COLOURS)}" size="{rng.choice(SIZES)}">\n')
        for warehouse in ("W1", "W2")[: rng.randint(1, 2)]:
            parts.append(f'{pad}  <stock warehouse="{warehouse}">{rng.choice([0, 0, rng.randint(1, 40)])}</stock>\n')
        parts.append(f'{pad}  <price currency="{rng.choice(CURRENCIES)}">{rng.randint(50, 25000) / 100:.2f}</price>\n'
                     f'{pad} </variant>\n')
    if rng.random() < 0.7:
        parts.append(f'{pad} <reviews>\n')
        for _ in range(rng.randint(0, 3)):
            parts.append(f'{pad}  <review stars="{rng.randint(1, 5)}" author="{rng.choice(AUTHORS)}">'
                         f'{escape(rng.choice(REVIEWS))}</review>\n')
        parts.append(f'{pad} </reviews>\n')
    parts.append(f'{pad} <tags>' + "".join(f'<tag>{rng.choice(TAGS)}</tag>' for _ in range(rng.randint(0, 4)))
                 + '</tags>\n')
    if rng.random() < 0.1:
        parts.append(f'{pad} <!-- geprüft: {rng.choice(AUTHORS)} -->\n')
    if rng.random() < 0.05:
        parts.append(f'{pad} <?qa checked="{rng.randint(1, 9)}"?>\n')
    if rng.random() < 0.15:
        parts.append(f'{pad} <legacy><code>{rng.randint(1, 10**6)}</code><code>{rng.randint(1, 10**6)}</code></legacy>\n')
    parts.append(f'{pad}</product>\n')
    writer.write("".join(parts))


def category(rng, writer, level, limit):
    writer.categories += 1
    pad = " " * level
    writer.write(f'{pad}<category id="c{writer.categories}" level="{level}" name="{rng.choice(WORDS)}">\n')
    if rng.random() < 0.2:
        writer.write(f'{pad} <!-- Kategorie {writer.categories} -->\n')
    for _ in range(rng.randint(2, 8)):
        product(rng, writer, pad + " ")
    if level < 7:
        for _ in range(rng.choice([0, 1, 1, 2, 3])):
            if writer.written >= limit:
                break
            category(rng, writer, level + 1, limit)
    writer.write(f'{pad}</category>\n')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("size_mb", type=float)
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    limit = int(args.size_mb * 1024 * 1024)
    with open(args.output, "w", encoding="utf-8", newline="\n") as out:
        writer = Writer(out)
        writer.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                     '<?catalog-export version="5"?>\n'
                     '<catalog vendor="Baumarkt Süd" generated="2026-12-17">\n'
                     ' <!-- Katalog, erzeugt für Messungen -->\n')
        while writer.written < limit:
            category(rng, writer, 1, limit)
        writer.write("</catalog>\n")


if __name__ == "__main__":
    main()
