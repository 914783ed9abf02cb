<?xml version="1.0" encoding="UTF-8"?>
<!--
  A package page of the lite repository's catalog. Input: the package's manifest (filename,
  version/@value, sw_key/@name, category, size).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:template match="/">
    <xsl:variable name="file" select="string(/*/filename)"/>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Package <xsl:value-of select="$file"/></xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Package <xsl:value-of select="$file"/></h1>
        <table class="grid" id="package">
          <tr><th>File</th><td><xsl:value-of select="$file"/></td></tr>
          <tr><th>Name</th><td><xsl:value-of select="/*/sw_key/@name"/></td></tr>
          <tr><th>Version</th><td><xsl:value-of select="/*/version/@value"/></td></tr>
          <tr><th>Category</th><td><xsl:value-of select="/*/category"/></td></tr>
          <tr><th>Size (bytes)</th><td><xsl:value-of select="/*/size"/></td></tr>
        </table>
        <div class="actions">
          <xsl:if test="$file != ''">
            <!-- The name as a query parameter of its own, which the file route decodes whole:
                 the "?file=" form inside legacyuri, which peers send, ends a name at its
                 first "&". -->
            <a id="download">
              <xsl:attribute name="href">
                <xsl:text>/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/repository&amp;file=</xsl:text>
                <xsl:call-template name="query-value"><xsl:with-param name="text" select="$file"/></xsl:call-template>
              </xsl:attribute>
              <xsl:text>Download</xsl:text>
            </a>
          </xsl:if>
          <a href="/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&amp;format=html">Catalog</a>
        </div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
