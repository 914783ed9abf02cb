<?xml version="1.0" encoding="UTF-8"?>
<!-- The frame page from "dtxFrame.xml". Parameter: lang (the request's two-letter language). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="lang"/>

  <xsl:template match="/framePage">
    <xsl:variable name="language">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$lang"/></xsl:call-template>
    </xsl:variable>
    <html lang="{translate($language, translate($language, 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ', ''), '')}">
      <xsl:call-template name="head">
        <xsl:with-param name="title" select="@title"/>
      </xsl:call-template>
      <frameset>
        <xsl:attribute name="rows">
          <xsl:for-each select="frame">
            <xsl:if test="position() &gt; 1">,</xsl:if>
            <xsl:value-of select="@size"/>
          </xsl:for-each>
        </xsl:attribute>
        <xsl:for-each select="frame">
          <frame name="{@name}" src="{@src}"/>
        </xsl:for-each>
      </frameset>
    </html>
  </xsl:template>
</xsl:stylesheet>
