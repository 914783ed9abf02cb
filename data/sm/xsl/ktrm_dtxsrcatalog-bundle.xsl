<?xml version="1.0" encoding="UTF-8"?>
<!--
  A bundle page of the lite repository's catalog. Input: the bundle file (name/name_xlate,
  version/@value, packageList/package/@fileName). Parameters: operator ('true' for a user who
  may open the repository folder page), zaphversion (the agent's version) and key (the bundle's
  file name).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="operator"/>
  <xsl:param name="zaphversion"/>
  <xsl:param name="key"/>

  <xsl:template match="/">
    <xsl:variable name="file">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$key"/></xsl:call-template>
    </xsl:variable>
    <xsl:variable name="title">
      <xsl:choose>
        <xsl:when test="string(/bundle/name/name_xlate[@lang = 'en']) != ''">
          <xsl:value-of select="/bundle/name/name_xlate[@lang = 'en']"/>
        </xsl:when>
        <xsl:when test="string(/bundle/name) != ''"><xsl:value-of select="/bundle/name"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$file"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Bundle <xsl:value-of select="$title"/></xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Bundle <xsl:value-of select="$title"/></h1>
        <p class="note">File <xsl:value-of select="$file"/>, version
        <xsl:value-of select="/bundle/version/@value"/>; served by agent version
        <xsl:call-template name="plain"><xsl:with-param name="text" select="$zaphversion"/></xsl:call-template>.</p>
        <table class="grid" id="bundle">
          <tr><th>Package</th></tr>
          <xsl:for-each select="/bundle//package">
            <tr>
              <td>
                <a>
                  <xsl:attribute name="href">
                    <xsl:text>/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&amp;package=</xsl:text>
                    <xsl:call-template name="query-value"><xsl:with-param name="text" select="@fileName"/></xsl:call-template>
                  </xsl:attribute>
                  <xsl:value-of select="@fileName"/>
                </a>
              </td>
            </tr>
          </xsl:for-each>
        </table>
        <div class="actions">
          <a href="/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&amp;format=html">Catalog</a>
          <xsl:if test="$operator = 'true'">
            <a href="/ktrepository/ktrmfolder">Repository folder</a>
          </xsl:if>
        </div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
