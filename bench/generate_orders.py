#!/usr/bin/env python3
"""Writes a realistic orders file of about the given size, the same bytes for the same seed.

    generate_orders.py SIZE_MB OUTPUT [--seed N]

The file holds orders with customers, addresses, items and prices with currency attributes, notes with
umlauts and escaped characters, comments and processing instructions, inside groups nested one to three
deep (a region holds districts, a district may hold branches). Sizes are in MiB.
"""
import argparse
import random

FIRST = ["Jürgen", "Anna", "Özlem", "Lukas", "Marie", "Sören", "Zoë", "Björn", "Lea", "Maximilian"]
LAST = ["Müller", "Schäfer", "Weiß", "Groß", "Köhler", "Becker", "Hoffmann", "Straßburger", "Nguyen", "Łukasik"]
CITIES = [("München", "80331"), ("Köln", "50667"), ("Düsseldorf", "40213"), ("Nürnberg", "90402"),
          ("Lübeck", "23552"), ("Gießen", "35390"), ("Würzburg", "97070"), ("Görlitz", "02826")]
STREETS = ["Hauptstraße", "Bahnhofstraße", "Gartenweg", "Schloßallee", "Am Bügel", "Lindenstraße"]
PRODUCTS = [("Schraube M6", "0.12"), ("Dübel 8 mm", "0.08"), ("Bohrer Ø 10", "4.95"), ("Säge", "24.90"),
            ("Hammer", "12.50"), ("Maßband 5 m", "7.99"), ("Wasserwaage", "19.00"), ("Schleifpapier", "1.25"),
            ("Kleber & Dichtmasse", "6.40")]
STATUS = ["neu", "bezahlt", "versandt", "storniert"]
CURRENCIES = ["EUR", "EUR", "EUR", "CHF", "USD"]
NOTES = ["Bitte vor 10 Uhr liefern", "Rückruf erwünscht", "Lieferung an Nachbarn möglich",
         "Rechnung per Post & E-Mail", "Größe prüfen <dringend>", "Tür klemmt – bitte klingeln"]
CARRIERS = ["DHL", "Hermes", "GLS", "Spedition Köhler"]


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def order(rng, number, indent):
    pad = " " * indent
    first, last = rng.choice(FIRST), rng.choice(LAST)
    city, zipcode = rng.choice(CITIES)
    parts = [f'{pad}<order id="{number}" status="{rng.choice(STATUS)}" date="2026-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}">\n',
             f'{pad}  <customer id="K{rng.randint(1000, 99999)}" type="{rng.choice(["privat", "firma"])}">\n',
             f'{pad}    <name>{first} {last}</name>\n',
             f'{pad}    <email>{last.lower()}@example.org</email>\n']
    if rng.random() < 0.4:
        parts.append(f'{pad}    <phone>+49 {rng.randint(100, 999)} {rng.randint(10000, 99999)}</phone>\n')
    parts += [f'{pad}    <address>\n',
              f'{pad}      <street>{rng.choice(STREETS)} {rng.randint(1, 200)}</street>\n',
              f'{pad}      <zip>{zipcode}</zip>\n',
              f'{pad}      <city>{city}</city>\n',
              f'{pad}      <country>DE</country>\n',
              f'{pad}    </address>\n',
              f'{pad}  </customer>\n',
              f'{pad}  <items>\n']
    for position in range(rng.randint(1, 6)):
        product, price = rng.choice(PRODUCTS)
        parts.append(f'{pad}    <item pos="{position + 1}" sku="A-{rng.randint(100, 999)}">\n'
                     f'{pad}      <product>{escape(product)}</product>\n'
                     f'{pad}      <quantity>{rng.randint(1, 50)}</quantity>\n'
                     f'{pad}      <price currency="{rng.choice(CURRENCIES)}">{price}</price>\n'
                     f'{pad}    </item>\n')
    parts.append(f'{pad}  </items>\n')
    if rng.random() < 0.5:
        parts.append(f'{pad}  <shipping carrier="{rng.choice(CARRIERS)}">\n'
                     f'{pad}    <price currency="EUR">{rng.choice(["0.00", "4.90", "9.90"])}</price>\n'
                     f'{pad}  </shipping>\n')
    if rng.random() < 0.3:
        parts.append(f'{pad}  <note>{escape(rng.choice(NOTES))}</note>\n')
    if rng.random() < 0.1:
        parts.append(f'{pad}  <!-- geprüft von der Buchhaltung -->\n')
    if rng.random() < 0.05:
        parts.append(f'{pad}  <?archive keep="true"?>\n')
    if rng.random() < 0.2:
        parts.append(f'{pad}  <internal><legacy-id>{rng.randint(1, 10**6)}</legacy-id></internal>\n')
    parts.append(f'{pad}</order>\n')
    return "".join(parts)


class Writer:
    def __init__(self, out):
        self.out = out
        self.written = 0
        self.number = 1

    def write(self, text):
        self.out.write(text)
        self.written += len(text.encode())

    def orders(self, rng, count, indent):
        self.write("".join(order(rng, self.number + i, indent) for i in range(count)))
        self.number += count


def region(rng, writer, index):
    """One region: districts of orders, some districts split into branches, a comment now and then."""
    writer.write(f' <group region="R{index % 17}" week="{index % 52 + 1}">\n')
    if index % 5 == 0:
        writer.write(f'  <!-- Region {index} nachgeprüft -->\n')
    for district in range(rng.randint(2, 3)):
        writer.write(f'  <group district="D{district + 1}">\n')
        if rng.random() < 0.3:
            for branch in range(2):
                writer.write(f'   <group branch="F{branch + 1}">\n')
                writer.orders(rng, rng.randint(5, 12), 4)
                writer.write('   </group>\n')
        else:
            writer.orders(rng, rng.randint(10, 25), 3)
        writer.write('  </group>\n')
    writer.orders(rng, rng.randint(0, 3), 2)  # orders the region keeps without district
    writer.write(' </group>\n')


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
        # The comment stands inside the root: lxml, one of the peers in run.sh, cannot remove a top-level one.
        writer.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                     '<?shop-export format="2"?>\n'
                     '<orders version="1" source="shop">\n'
                     ' <!-- Bestellungen, erzeugt für Messungen -->\n')
        index = 0
        while writer.written < limit:
            index += 1
            region(rng, writer, index)
        writer.write("</orders>\n")


if __name__ == "__main__":
    main()
